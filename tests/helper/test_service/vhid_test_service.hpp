#pragma once

// A stand-in for the virtual HID device service, for tests: it listens on a local stream socket,
// speaks the server side of the frame protocol with plain socket calls, records every request and
// answers it.
//
// Frames: 4-byte big-endian length, then the body: type byte (0 heartbeat, 1 data, 2 health check,
// 3 health check response, 4 request, 5 response), for 4 and 5 an 8-byte big-endian request id,
// then the payload.
//
// Answers: every request gets a response with its id. The service keeps a pointing state:
// 06 00 04 makes it ready, 06 00 05 not ready; the answer is 05 <ready>. A status check (06 00 00)
// is answered with the override set by set_status_answer() when there is one.
//
// One connection at a time; a new one replaces the old. Heartbeats go out every 3000 ms, the
// client's own period, well inside its 5000 ms read deadline.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace trevlo::testing {

class vhid_test_service {
public:
  enum class event_kind {
    accepted,
    closed,
    request,
  };

  struct event {
    event_kind kind;
    int connection; // 1 for the first accepted connection, 2 for the next, ...
    std::vector<uint8_t> payload; // requests only
    std::chrono::steady_clock::time_point time;
  };

  using observer = std::function<void(const event&)>;

  // Binds and listens before returning, so a client may connect at once.
  explicit vhid_test_service(std::string socket_path, observer on_event = nullptr)
      : socket_path_(std::move(socket_path)), on_event_(std::move(on_event)) {
    ::unlink(socket_path_.c_str());

    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
      throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof(address.sun_path)) {
      throw std::runtime_error("socket path too long");
    }
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
      int e = errno;
      ::close(listen_fd_);
      throw std::runtime_error("bind/listen " + socket_path_ + ": " + std::strerror(e));
    }

    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::runtime_error("pipe2");
    }

    thread_ = std::thread([this] { run(); });
  }

  ~vhid_test_service() {
    stop_ = true;
    wake();
    thread_.join();
    if (connection_fd_ >= 0) {
      ::close(connection_fd_);
    }
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    ::unlink(socket_path_.c_str());
  }

  vhid_test_service(const vhid_test_service&) = delete;
  vhid_test_service& operator=(const vhid_test_service&) = delete;

  // Answers to status checks from now on; nullopt returns to the state answer 05 <ready>.
  void set_status_answer(std::optional<std::vector<uint8_t>> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_answer_ = std::move(answer);
  }

  // Answers the next request (of any kind) with `answer` instead; queued answers are used in order.
  // The request still has its effect on the pointing state.
  void push_answer(std::vector<uint8_t> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  // Closes the current connection (the client sees an orderly end).
  void drop_connection() {
    drop_requested_ = true;
    wake();
  }

  bool pointing_ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pointing_ready_;
  }

  std::vector<event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // Waits until `predicate` holds for the events so far; false if `timeout` passed first.
  bool wait_for(const std::function<bool(const std::vector<event>&)>& predicate,
                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
  }

  // Helpers for predicates.
  static size_t count_requests(const std::vector<event>& events,
                               const std::vector<uint8_t>& payload,
                               std::optional<int> connection = std::nullopt) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const event& e) {
      return e.kind == event_kind::request && e.payload == payload &&
             (!connection || e.connection == *connection);
    }));
  }

  static size_t count_kind(const std::vector<event>& events, event_kind kind) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const event& e) {
      return e.kind == kind;
    }));
  }

  static std::vector<uint8_t> status_check() { return {0x06, 0x00, 0x00}; }
  static std::vector<uint8_t> initialize() { return {0x06, 0x00, 0x04}; }
  static std::vector<uint8_t> terminate() { return {0x06, 0x00, 0x05}; }
  static std::vector<uint8_t> empty_report() { return {0x06, 0x00, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0}; }

private:
  void wake() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
  }

  void record(event e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
    }
    changed_.notify_all();
    if (on_event_) {
      on_event_(e);
    }
  }

  void close_connection() {
    if (connection_fd_ >= 0) {
      ::close(connection_fd_);
      connection_fd_ = -1;
      input_.clear();
      record({event_kind::closed, connection_number_, {}, std::chrono::steady_clock::now()});
    }
  }

  bool send_all(const std::vector<uint8_t>& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
      ssize_t n = ::send(connection_fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{connection_fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n <= 0) {
        return false;
      }
      offset += static_cast<size_t>(n);
    }
    return true;
  }

  static void put_uint32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<uint8_t>(v >> shift));
    }
  }

  std::vector<uint8_t> answer_for(const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t code = payload.size() >= 3 ? payload[2] : 0xff;
    if (code == 0x04) {
      pointing_ready_ = true;
    } else if (code == 0x05) {
      pointing_ready_ = false;
    }
    if (!answers_.empty()) {
      auto answer = std::move(answers_.front());
      answers_.erase(answers_.begin());
      return answer;
    }
    if (code == 0x00 && status_answer_) {
      return *status_answer_;
    }
    return {0x05, static_cast<uint8_t>(pointing_ready_ ? 1 : 0)};
  }

  // Parses complete frames out of input_; false when the connection must end.
  bool handle_input() {
    for (;;) {
      if (input_.size() < 4) {
        return true;
      }
      uint32_t length = (uint32_t(input_[0]) << 24) | (uint32_t(input_[1]) << 16) |
                        (uint32_t(input_[2]) << 8) | uint32_t(input_[3]);
      if (length == 0 || length > 1024 + 9) {
        return false;
      }
      if (input_.size() < 4 + length) {
        return true;
      }
      std::vector<uint8_t> body(input_.begin() + 4, input_.begin() + 4 + length);
      input_.erase(input_.begin(), input_.begin() + 4 + length);

      if (body[0] == 4) {
        if (body.size() < 9) {
          return false;
        }
        std::vector<uint8_t> id(body.begin() + 1, body.begin() + 9);
        std::vector<uint8_t> payload(body.begin() + 9, body.end());
        record({event_kind::request, connection_number_, payload, std::chrono::steady_clock::now()});

        auto answer = answer_for(payload);
        std::vector<uint8_t> frame;
        put_uint32(frame, static_cast<uint32_t>(9 + answer.size()));
        frame.push_back(5);
        frame.insert(frame.end(), id.begin(), id.end());
        frame.insert(frame.end(), answer.begin(), answer.end());
        if (!send_all(frame)) {
          return false;
        }
      } else if (body[0] > 5) {
        return false;
      }
      // Heartbeats and other frames need no answer.
    }
  }

  void run() {
    auto next_heartbeat = std::chrono::steady_clock::now();
    while (!stop_) {
      if (drop_requested_.exchange(false)) {
        close_connection();
      }

      auto now = std::chrono::steady_clock::now();
      if (connection_fd_ >= 0 && now >= next_heartbeat) {
        if (!send_all({0, 0, 0, 1, 0})) {
          close_connection();
        }
        next_heartbeat = now + std::chrono::milliseconds(3000);
      }

      pollfd fds[3] = {
          {wake_pipe_[0], POLLIN, 0},
          {listen_fd_, POLLIN, 0},
          {connection_fd_, POLLIN, 0},
      };
      int count = connection_fd_ >= 0 ? 3 : 2;
      int r = ::poll(fds, count, 250);
      if (r < 0) {
        continue;
      }

      if (fds[0].revents & POLLIN) {
        char buffer[64];
        while (::read(wake_pipe_[0], buffer, sizeof(buffer)) > 0) {
        }
      }

      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          close_connection();
          connection_fd_ = fd;
          ++connection_number_;
          next_heartbeat = std::chrono::steady_clock::now();
          record({event_kind::accepted, connection_number_, {}, std::chrono::steady_clock::now()});
        }
      }

      if (count == 3 && connection_fd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        uint8_t buffer[4096];
        ssize_t n = ::read(connection_fd_, buffer, sizeof(buffer));
        if (n > 0) {
          input_.insert(input_.end(), buffer, buffer + n);
          if (!handle_input()) {
            close_connection();
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          close_connection();
        }
      }
    }
  }

  std::string socket_path_;
  observer on_event_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_requested_{false};

  // Service thread only.
  int connection_fd_ = -1;
  int connection_number_ = 0;
  std::vector<uint8_t> input_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::vector<uint8_t>> status_answer_;
  std::vector<std::vector<uint8_t>> answers_;
  bool pointing_ready_ = false;
  std::vector<event> events_;
};

} // namespace trevlo::testing
