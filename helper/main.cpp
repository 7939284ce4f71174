// trevlo-helper: reads the mute flag file about once a second, and at once whenever the file is
// written or replaced (see flag_loop.hpp), and, while it says "on", keeps a virtual pointing device
// alive through the virtual HID device service, posting an empty report every second; otherwise it
// removes the device. SIGINT and SIGTERM stop it in order.
//
// Threads: the main thread runs the loop and sends every request; the dispatcher thread runs the
// signal slots below, which only store atomics and print. Log lines go to standard output, one per
// event, each flushed at once, and are written only from the dispatcher thread.

#include "flag_action.hpp"
#include "flag_loop.hpp"
#include "mute_flag.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <pqrs/dispatcher/extra/shared_dispatcher.hpp>
#include <pqrs/karabiner/driverkit/virtual_hid_device_service.hpp>
#include <string>
#include <thread>

namespace {

namespace vhid = pqrs::karabiner::driverkit::virtual_hid_device_service;

const std::filesystem::path kStateFile = trevlo::helper::state_file_path();

std::atomic<bool> exit_flag{false};

void handle_exit_signal(int) {
  exit_flag.exchange(true);
}

void log_line(const std::string& text) {
  std::string line = "trevlo-helper: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

} // namespace

int main() {
  std::signal(SIGINT, handle_exit_signal);
  std::signal(SIGTERM, handle_exit_signal);
  // A closed standard output (a log reader that went away) must not kill the helper before it
  // has asked for the virtual mouse to go; the failed write is simply lost.
  std::signal(SIGPIPE, SIG_IGN);

  pqrs::dispatcher::extra::shared_dispatcher::get_shared_dispatcher()->initialize();

  std::atomic<bool> daemon_connected{false};
  std::atomic<bool> virtual_mouse_ready{false};

  auto client = std::make_unique<vhid::client>();

  client->connected.connect([&] {
    daemon_connected = true;
    log_line("connected to daemon");
  });
  client->connect_failed.connect([&](const std::error_code& ec) {
    daemon_connected = false;
    log_line("connect_failed (" + ec.message() + "), retrying");
  });
  client->closed.connect([&] {
    daemon_connected = false;
    virtual_mouse_ready = false;
    log_line("connection closed");
  });
  client->virtual_hid_pointing_ready.connect([&](bool ready) {
    if (virtual_mouse_ready.exchange(ready) != ready) {
      log_line(std::string("virtual mouse ") + (ready ? "READY" : "down"));
    }
  });

  client->async_start();

  trevlo::helper::flag_loop loop(kStateFile, {}, [&](bool on) {
    trevlo::helper::act_on_flag(*client, on, daemon_connected, virtual_mouse_ready);
  });
  loop.run(exit_flag);

  // Leave the trackpad working when the helper stops.
  client->async_virtual_hid_pointing_terminate();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  client = nullptr;
  pqrs::dispatcher::extra::shared_dispatcher::get_shared_dispatcher()->terminate();

  return 0;
}
