#pragma once

// Small tools for the service tests: a log that the test thread can wait on, a raw socket client
// that speaks frames byte by byte, and a dispatcher for the length of a test.

#include <pqrs/dispatcher.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace service_test {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Bound for anything a test waits for; reached only when the code under test is broken.
inline constexpr std::chrono::milliseconds patience = 10s;

inline std::string hex(const bytes& data) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) {
      s += ' ';
    }
    s += digits[data[i] >> 4];
    s += digits[data[i] & 0xf];
  }
  return s;
}

class line_log final {
public:
  void add(const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    condition_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  size_t count_containing(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return count_locked(text);
  }

  // The latest line that contains `text`, or "" if none does.
  std::string last_containing(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->find(text) != std::string::npos) {
        return *it;
      }
    }
    return {};
  }

  // Waits until at least `n` lines contain `text`.
  bool wait_containing(const std::string& text, size_t n = 1) const {
    std::unique_lock lock(mutex_);
    return condition_.wait_for(lock, patience, [&] { return count_locked(text) >= n; });
  }

  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) { add(line); };
  }

private:
  size_t count_locked(const std::string& text) const {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable condition_;
  std::vector<std::string> lines_;
};

// Waits until `predicate` holds, checking after every small step; false after `patience`.
inline bool eventually(const std::function<bool()>& predicate) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline bytes frame(const bytes& body) {
  auto n = static_cast<uint32_t>(body.size());
  bytes out{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline bytes request_frame(uint64_t id, const bytes& payload) {
  bytes body{0x04};
  for (int shift = 56; shift >= 0; shift -= 8) {
    body.push_back(uint8_t(id >> shift));
  }
  body.insert(body.end(), payload.begin(), payload.end());
  return frame(body);
}

inline const bytes heartbeat_frame{0x00, 0x00, 0x00, 0x01, 0x00};

// The response frame the server must send for `id` with `payload`.
inline bytes response_frame(uint64_t id, const bytes& payload) {
  auto f = request_frame(id, payload);
  f[4] = 0x05;
  return f;
}

class raw_client final {
public:
  explicit raw_client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~raw_client() { close(); }
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(const bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
      auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return false;
      }
      done += size_t(n);
    }
    return true;
  }

  // One whole frame (length field included), or nothing on time-out or end of stream.
  std::optional<bytes> read_frame() {
    auto header = read_exact(4);
    if (!header) {
      return std::nullopt;
    }
    uint32_t length = (uint32_t((*header)[0]) << 24) | (uint32_t((*header)[1]) << 16) |
                      (uint32_t((*header)[2]) << 8) | uint32_t((*header)[3]);
    auto body = read_exact(length);
    if (!body) {
      return std::nullopt;
    }
    header->insert(header->end(), body->begin(), body->end());
    return header;
  }

  // The next frame that is not a heartbeat.
  std::optional<bytes> read_non_heartbeat() {
    for (;;) {
      auto f = read_frame();
      if (!f || *f != heartbeat_frame) {
        return f;
      }
    }
  }

  // Sends a request and returns the frame that answers it.
  std::optional<bytes> call(uint64_t id, const bytes& payload) {
    if (!send(request_frame(id, payload))) {
      return std::nullopt;
    }
    return read_non_heartbeat();
  }

  // True once the server has closed the connection (frames before that are skipped).
  bool wait_closed() {
    uint8_t buffer[256];
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (!wait_readable(deadline)) {
        return false;
      }
      auto r = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) {
        return true;
      }
    }
  }

  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  std::optional<bytes> read_exact(size_t n) {
    bytes out(n);
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (done < n) {
      if (!wait_readable(deadline)) {
        return std::nullopt;
      }
      auto r = ::recv(fd_, out.data() + done, n - done, 0);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        return std::nullopt;
      }
      done += size_t(r);
    }
    return out;
  }

  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      auto r = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      return r > 0;
    }
  }

  int fd_ = -1;
};

// A fresh directory for one test, removed afterwards.
class temp_dir final {
public:
  temp_dir() {
    char pattern[] = "/tmp/trevlo-svc-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// One dispatcher with its own clock for the length of a test.
class dispatcher_holder final {
public:
  dispatcher_holder()
      : time_source_(std::make_shared<pqrs::dispatcher::hardware_time_source>()),
        dispatcher_(std::make_shared<pqrs::dispatcher::dispatcher>(time_source_)) {}
  ~dispatcher_holder() { dispatcher_->terminate(); }
  std::weak_ptr<pqrs::dispatcher::dispatcher> get() const { return dispatcher_; }

private:
  std::shared_ptr<pqrs::dispatcher::time_source> time_source_;
  std::shared_ptr<pqrs::dispatcher::dispatcher> dispatcher_;
};

} // namespace service_test
