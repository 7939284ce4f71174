// Request/response round trip through the stream client and its peer against
// a minimal echo server, compared in the same run with the physical floor: a
// raw socket-pair ping-pong of the same bytes between two threads.
//
//   build/bench/bench/common/unix_domain_stream/unix_domain_stream_bench
//
// prints both timings and their ratio.

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <pqrs/dispatcher.hpp>
#include <pqrs/unix_domain_stream/client.hpp>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
namespace protocol = pqrs::unix_domain_stream::impl::protocol;

// The same payload is sent by both benchmarks, so the frames they exchange have the same size.
const bytes payload{0x06, 0x00, 0x00};

// Continues partial reads at the offset until n bytes have arrived. Zero (the peer closed) or a
// negative result gives false.
bool read_exact(int fd, uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto r = ::read(fd, data + done, n - done);
    if (r <= 0) {
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    // send with MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
    // SIGPIPE.
    auto r = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (r <= 0) {
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// Answers every request frame on `fd` with a response frame carrying the same
// id and payload; skips heartbeats; returns when the other end closes.
void echo_frames(int fd) {
  std::vector<uint8_t> buffer;
  for (;;) {
    uint8_t header[4];
    if (!read_exact(fd, header, 4)) {
      return;
    }
    // The header holds the body length. A zero length ends the loop, and so does a body that
    // cannot be read in full.
    uint32_t length = protocol::decode_uint32(header);
    buffer.resize(4 + length);
    std::copy(header, header + 4, buffer.begin());
    if (length == 0 || !read_exact(fd, buffer.data() + 4, length)) {
      return;
    }
    // The byte after the header is the message type. Frames of any other type are consumed with no
    // reply.
    if (buffer[4] == static_cast<uint8_t>(protocol::message_type::request)) {
      buffer[4] = static_cast<uint8_t>(protocol::message_type::response);
      if (!write_all(fd, buffer.data(), buffer.size())) {
        return;
      }
    }
  }
}

// The floor: the same 16-byte request and 16-byte response, written and read
// with blocking calls between two threads.
void raw_socketpair_ping_pong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  // The echo thread owns fds[1] for as long as it runs.
  std::thread echo([fd = fds[1]] { echo_frames(fd); });

  // The request id is fixed at 1. The response buffer has the request's size because the echo
  // sends back the same bytes with only the type changed.
  auto request = protocol::make_request_response_frame(protocol::message_type::request, 1, payload);
  bytes response(request.size());
  for (auto _ : state) {
    if (!write_all(fds[0], request.data(), request.size()) ||
        !read_exact(fds[0], response.data(), response.size())) {
      state.SkipWithError("socket failed");
      break;
    }
  }

  ::shutdown(fds[0], SHUT_RDWR);
  // The shutdown of fds[0] makes the echo thread's read see end of file, so this join returns. The
  // descriptors are closed only after the join, so none is closed while that thread is still
  // reading it.
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

class echo_server final {
public:
  explicit echo_server(const std::filesystem::path& path) : path_(path) {
    // Removes a socket file left at the path, since bind fails on an existing path.
    std::filesystem::remove(path_);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most size − 1 bytes are copied, so sun_path stays
    // terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
      throw std::runtime_error("echo_server: listen failed");
    }
    // Accepts one connection only, then echoes on it until the client closes it.
    thread_ = std::thread([this] {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connection_fd_ = fd;
        echo_frames(fd);
      }
    });
  }

  // Call after the client is gone: the connection has ended by then.
  ~echo_server() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Waits for echo_frames to return, which happens once the client has closed its end.
    thread_.join();
    // connection_fd_ is written by the server thread; reading it after the join keeps that write
    // visible here.
    if (connection_fd_ >= 0) {
      ::close(connection_fd_);
    }
    ::close(listen_fd_);
    std::filesystem::remove(path_);
  }

private:
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int connection_fd_ = -1;
  std::thread thread_;
};

void client_round_trip(benchmark::State& state) {
  auto time_source = std::make_shared<pqrs::dispatcher::hardware_time_source>();
  auto dispatcher = std::make_shared<pqrs::dispatcher::dispatcher>(time_source);
  // The process id keeps the socket path apart from that of another run at the same time.
  auto path = std::filesystem::path("/tmp") / ("trevlo-uds-bench-" + std::to_string(::getpid()) + ".sock");

  {
    echo_server server(path);

    pqrs::unix_domain_stream::client_options options; // the daemon's values
    // The credential check accepts any peer.
    auto client = std::make_unique<pqrs::unix_domain_stream::client>(
        dispatcher, path, options, [](const pqrs::unix_domain_stream::peer_credentials&) { return true; });

    std::mutex mutex;
    std::condition_variable condition;
    bool connected = false;
    uint64_t completed = 0;
    bool failed = false;

    client->connected.connect([&](const pqrs::unix_domain_stream::peer_credentials&) {
      std::lock_guard<std::mutex> lock(mutex);
      connected = true;
      condition.notify_all();
    });
    client->async_start();
    {
      std::unique_lock<std::mutex> lock(mutex);
      // After SkipWithError before the loop, the benchmark loop runs no iterations.
      if (!condition.wait_for(lock, std::chrono::seconds(10), [&] { return connected; })) {
        state.SkipWithError("no connection");
      }
    }

    uint64_t sent = 0;
    for (auto _ : state) {
      client->async_request(payload, [&](const std::error_code& ec, std::shared_ptr<bytes>) {
        std::lock_guard<std::mutex> lock(mutex);
        ++completed;
        failed = failed || static_cast<bool>(ec);
        condition.notify_all();
      });
      ++sent;
      std::unique_lock<std::mutex> lock(mutex);
      // Each iteration waits for its own callback, so one request is in flight at a time and an
      // iteration times exactly one round trip.
      condition.wait(lock, [&] { return completed == sent; });
      if (failed) {
        state.SkipWithError("request failed");
        break;
      }
    }

    // The client goes before the server leaves scope, as the server's destructor requires.
    client.reset();
  }
  // Terminated after the client and the server are gone.
  dispatcher->terminate();
}

// Real time is used because the echo work runs on other threads, which the main thread's CPU time
// would not count.
BENCHMARK(raw_socketpair_ping_pong)->UseRealTime();
BENCHMARK(client_round_trip)->UseRealTime();

class capturing_reporter final : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Keeps only iteration runs without an error, keyed by name; with UseRealTime the name ends
      // in "/real_time".
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  capturing_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto floor = reporter.times.find("raw_socketpair_ping_pong/real_time");
  auto client = reporter.times.find("client_round_trip/real_time");
  // No ratio is printed if either benchmark failed or was filtered out, and the check on
  // floor->second guards the division.
  if (floor != reporter.times.end() && client != reporter.times.end() && floor->second > 0) {
    std::printf("client round trip / raw socket-pair ping-pong = %.2fx (target <= 2x)\n",
                client->second / floor->second);
  }
  return 0;
}
