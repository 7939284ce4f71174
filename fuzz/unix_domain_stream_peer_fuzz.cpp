// Feeds an arbitrary byte stream, followed by the end of the stream, into a
// peer's read path over a real socket pair and checks the signals it emits
// against a plain reading of the same bytes. Every stream must end in
// `closed`; a peer that keeps running is reported by libFuzzer as a hang.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pqrs/dispatcher.hpp>
#include <pqrs/unix_domain_stream/impl/peer.hpp>
#include <string>
#include <sys/socket.h>
#include <trevlo/link_tuning.hpp>
#include <unistd.h>
#include <vector>

#include "frame_reference.hpp"

namespace {

using trevlo::fuzz::error_line;
using trevlo::fuzz::expected_lines;
using trevlo::fuzz::hex;

using pqrs::unix_domain_stream::common_options;
using pqrs::unix_domain_stream::impl::peer;

using trevlo::fuzz::max_payload_size;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "unix_domain_stream_peer_fuzz: %s\n", what);
  std::abort();
}

struct recorder {
  std::mutex mutex;
  std::condition_variable condition;
  std::vector<std::string> lines;
  bool closed = false;

  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
      fail("signal after closed");
    }
    if (line == "closed") {
      closed = true;
    }
    lines.push_back(std::move(line));
    condition.notify_all();
  }
};

struct shared_state {
  std::shared_ptr<pqrs::dispatcher::time_source> time_source =
      std::make_shared<pqrs::dispatcher::hardware_time_source>();
  std::shared_ptr<pqrs::dispatcher::dispatcher> dispatcher =
      std::make_shared<pqrs::dispatcher::dispatcher>(time_source);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One dispatcher for the whole run, kept until the process exits.
  static auto* state = new shared_state();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    fail("socketpair");
  }
  int sndbuf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

  // The whole input goes out first, then the end of the stream.
  size_t written = 0;
  while (written < size) {
    auto n = ::send(fds[1], data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
      fail("input does not fit the socket buffer; lower -max_len");
    }
    written += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  // The link's own deadlines; a small frame limit and queue, and a fast heartbeat, so that short
  // inputs reach every limit.
  common_options options;
  trevlo::link_tuning::apply(options);
  options.max_payload_size = max_payload_size;
  options.max_write_queue_size = 8;
  options.heartbeat_interval = 100;
  options.heartbeat_timeout = 5000;

  recorder log;
  {
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    socket.assign(asio::local::stream_protocol(), fds[0]);

    auto p = std::make_shared<peer>(state->dispatcher, std::move(socket), options);
    p->ready.connect([&] { log.add("ready"); });
    p->received.connect([&](peer::buffer_ptr b) { log.add("received " + hex(b->data(), b->data() + b->size())); });
    p->request_received.connect([&](uint64_t id, peer::buffer_ptr b) {
      std::vector<uint8_t> be;
      for (int shift = 56; shift >= 0; shift -= 8) {
        be.push_back(static_cast<uint8_t>(id >> shift));
      }
      log.add("request " + hex(be.data(), be.data() + 8) + " " + hex(b->data(), b->data() + b->size()));
    });
    p->response_received.connect([&](uint64_t id, peer::buffer_ptr b) {
      std::vector<uint8_t> be;
      for (int shift = 56; shift >= 0; shift -= 8) {
        be.push_back(static_cast<uint8_t>(id >> shift));
      }
      log.add("response " + hex(be.data(), be.data() + 8) + " " + hex(b->data(), b->data() + b->size()));
    });
    p->health_check_response_received.connect([&] { log.add("health_check_response"); });
    p->error_occurred.connect([&](const std::error_code& ec) { log.add(error_line(ec)); });
    p->closed.connect([&] { log.add("closed"); });

    p->async_start();
    // Returns once the peer has closed and its last handler has run.
    io.run();

    std::unique_lock<std::mutex> lock(log.mutex);
    if (!log.condition.wait_for(lock, std::chrono::seconds(30), [&] { return log.closed; })) {
      fail("no closed signal");
    }
    lock.unlock();
    // `closed` was the last emission; the peer goes here, on this thread.
  }
  ::close(fds[1]);

  bool ambiguous = false;
  auto expected = expected_lines(data, size, ambiguous);

  std::vector<std::string> actual;
  bool saw_ready = false;
  for (auto& line : log.lines) {
    if (line == "ready") {
      if (saw_ready) {
        fail("ready twice");
      }
      saw_ready = true;
    } else {
      actual.push_back(line);
    }
  }

  if (actual != expected) {
    // A health check before any data is refused instead of answered only
    // when the ready deadline passed first.
    bool refused_after_deadline = false;
    if (ambiguous && saw_ready && actual.size() == expected.size() + 1) {
      auto refused = expected;
      refused.insert(refused.end() - 1, error_line(asio::error::operation_not_supported));
      refused_after_deadline = (actual == refused);
    }
    if (!refused_after_deadline) {
      for (auto& l : expected) {
        std::fprintf(stderr, "expected: %s\n", l.c_str());
      }
      for (auto& l : log.lines) {
        std::fprintf(stderr, "actual:   %s\n", l.c_str());
      }
      fail("signals differ from the reading of the input");
    }
  }

  return 0;
}
