// vhid-test-service <socket path>: runs vhid_test_service until SIGINT or SIGTERM, printing one
// line per event on standard output, flushed at once:
//   listening
//   accepted <n>
//   closed <n>
//   request <n> <payload bytes in hex, space separated>

#include "vhid_test_service.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket path>\n", argv[0]);
    return 2;
  }

  // Blocked in every thread; the main thread takes them with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::mutex output_mutex;
  auto print = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };

  try {
    using service = trevlo::testing::vhid_test_service;
    service s(argv[1], [&](const service::event& e) {
      std::string line;
      switch (e.kind) {
        case service::event_kind::accepted:
          line = "accepted " + std::to_string(e.connection);
          break;
        case service::event_kind::closed:
          line = "closed " + std::to_string(e.connection);
          break;
        case service::event_kind::request:
          line = "request " + std::to_string(e.connection);
          for (auto b : e.payload) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), " %02x", b);
            line += hex;
          }
          break;
      }
      print(line);
    });
    print("listening");

    int signal = 0;
    sigwait(&signals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vhid-test-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
