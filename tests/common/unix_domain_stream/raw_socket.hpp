#pragma once

// Raw-byte ends of real Unix-domain stream sockets for the link tests: the
// test writes and reads exact bytes with blocking calls bounded by poll().

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace trevlo_test {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Generous bound for anything the tests wait for; never reached when the code works.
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

// Big-endian length field followed by `body`.
inline bytes frame(const bytes& body) {
  auto n = static_cast<uint32_t>(body.size());
  bytes out{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

class raw_connection final {
public:
  explicit raw_connection(int fd) : fd_(fd) {}
  ~raw_connection() { close(); }
  raw_connection(const raw_connection&) = delete;
  raw_connection& operator=(const raw_connection&) = delete;

  int fd() const { return fd_; }

  // Writes all of `data`; false if the socket refused.
  bool send(const bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
      auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly `n` bytes, or nothing on time-out, error or end of stream.
  std::optional<bytes> read_exact(size_t n, std::chrono::milliseconds timeout = patience) {
    bytes out(n);
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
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
      done += static_cast<size_t>(r);
    }
    return out;
  }

  // One whole frame (length field included).
  std::optional<bytes> read_frame(std::chrono::milliseconds timeout = patience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto header = read_exact(4, remaining(deadline));
    if (!header) {
      return std::nullopt;
    }
    uint32_t length = (uint32_t((*header)[0]) << 24) | (uint32_t((*header)[1]) << 16) |
                      (uint32_t((*header)[2]) << 8) | uint32_t((*header)[3]);
    auto body = read_exact(length, remaining(deadline));
    if (!body) {
      return std::nullopt;
    }
    header->insert(header->end(), body->begin(), body->end());
    return header;
  }

  // True once the other end has closed; bytes that arrive before are appended to `rest`.
  bool wait_eof(bytes* rest = nullptr, std::chrono::milliseconds timeout = patience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buffer[4096];
    for (;;) {
      if (!wait_readable(deadline)) {
        return false;
      }
      auto r = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r == 0 || (r < 0 && errno == ECONNRESET)) {
        return true;
      }
      if (r < 0) {
        return false;
      }
      if (rest) {
        rest->insert(rest->end(), buffer, buffer + r);
      }
    }
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  static std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      auto r = ::poll(&p, 1, static_cast<int>(remaining(deadline).count()));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      return r > 0;
    }
  }

  int fd_;
};

// A connected pair of local stream sockets: one end for the code under test,
// one raw end for the test.
inline std::pair<int, std::unique_ptr<raw_connection>> make_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {fds[0], std::make_unique<raw_connection>(fds[1])};
}

// A unique socket path in the temporary directory (short enough for sun_path).
inline std::filesystem::path unique_socket_path() {
  static std::atomic<int> counter{0};
  return std::filesystem::path("/tmp") /
         ("trevlo-uds-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock");
}

// A listening Unix-domain stream socket at a path; the test accepts connections one by one.
class raw_server final {
public:
  explicit raw_server(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ < 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("raw_server: cannot listen on " + path_.string());
    }
  }

  ~raw_server() { close(); }
  raw_server(const raw_server&) = delete;
  raw_server& operator=(const raw_server&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The next connection, or null on time-out.
  std::unique_ptr<raw_connection> accept(std::chrono::milliseconds timeout = patience) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
      return nullptr;
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return nullptr;
    }
    return std::make_unique<raw_connection>(fd);
  }

  // Whether a connection is waiting to be accepted right now.
  bool has_pending_connection() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      std::filesystem::remove(path_);
    }
  }

private:
  std::filesystem::path path_;
  int fd_ = -1;
};

} // namespace trevlo_test
