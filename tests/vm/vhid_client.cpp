// vhid-client: a bare client of the virtual HID device service, speaking the frame protocol byte by
// byte, so that the service can be driven without the helper.
//
// Connects to SOCKET, then reads commands from standard input, one per line:
//   status | init | term | report   send status_check, virtual_hid_pointing_initialize,
//                                   virtual_hid_pointing_terminate or an all-zero pointing report
//                                   and print "RESPONSE <command> ready=<0|1|?> payload=<hex>"
//   wait-ready <0|1> <ms>           repeat status_check every 100 ms until the pointing state is the
//                                   one asked for: "WAITED ready=<v>", or "TIMEOUT ready=<last>"
// End of input closes the connection without any further request (a client that goes away).
// Any protocol failure prints "ERROR ..." and exits 1.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vm_tool.h"

namespace trevlo::vmtool {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kHeartbeat = 0, kHealthCheck = 2, kRequest = 4, kResponse = 5;
constexpr uint8_t kStatusCheck = 0, kPointingInitialize = 4, kPointingTerminate = 5, kPostPointingReport = 12;
constexpr uint8_t kPointingReady = 5;
constexpr uint32_t kMaxBody = 1024 + 9;

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  // Sends a request and returns the payload of the response with the same id.
  std::optional<Bytes> request(const Bytes& payload) {
    const uint64_t id = ++lastId_;
    Bytes frame;
    const uint32_t length = static_cast<uint32_t>(payload.size() + 9);
    for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<uint8_t>(length >> s));
    frame.push_back(kRequest);
    for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<uint8_t>(id >> s));
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (!writeAll(fd_, frame.data(), frame.size())) {
      error_ = "write failed";
      return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      Bytes body;
      if (!readFrame(body, deadline)) return std::nullopt;
      if (body[0] == kHealthCheck) {
        const uint8_t answer[] = {0, 0, 0, 1, 3};
        writeAll(fd_, answer, sizeof answer);
      } else if (body[0] == kResponse && body.size() >= 9) {
        uint64_t got = 0;
        for (int i = 1; i <= 8; ++i) got = (got << 8) | body[i];
        if (got == id) return Bytes(body.begin() + 9, body.end());
      }
      // heartbeats, data and responses to earlier requests are skipped
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool readExact(uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      const int r = ::poll(&pfd, 1, msLeft(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        error_ = "no response within 15 s";
        return false;
      }
      const ssize_t got = ::read(fd_, p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error_ = got == 0 ? "connection closed by the service" : std::strerror(errno);
        return false;
      }
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  bool readFrame(Bytes& body, std::chrono::steady_clock::time_point deadline) {
    uint8_t header[4];
    if (!readExact(header, 4, deadline)) return false;
    const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
    if (length == 0 || length > kMaxBody) {
      error_ = "bad frame length " + std::to_string(length);
      return false;
    }
    body.resize(length);
    return readExact(body.data(), length, deadline);
  }

  int fd_;
  uint64_t lastId_ = 0;
  std::string error_;
};

// The last pointing state in a response payload: 0, 1, or nothing when it does not say.
std::optional<bool> pointingReady(const Bytes& payload) {
  std::optional<bool> ready;
  for (size_t i = 0; i + 1 < payload.size(); i += 2)
    if (payload[i] == kPointingReady) ready = payload[i + 1] != 0;
  return ready;
}

std::string hex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02x", v);
    out += buf;
  }
  return out.empty() ? "-" : out;
}

const char* show(std::optional<bool> v) { return !v ? "?" : (*v ? "1" : "0"); }

}  // namespace

int vhidClient(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "vhid-client: socket path missing\n");
    return 2;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    std::printf("ERROR connect %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("CONNECTED\n");
  std::fflush(stdout);
  Connection conn(fd);

  auto payloadFor = [](uint8_t code) {
    Bytes p{6, 0, code};
    if (code == kPostPointingReport) p.resize(p.size() + 8, 0);
    return p;
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "wait-ready") {
      int want = 1, ms = 5000;
      words >> want >> ms;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      std::optional<bool> last;
      for (;;) {
        const auto answer = conn.request(payloadFor(kStatusCheck));
        if (!answer) {
          std::printf("ERROR status: %s\n", conn.error().c_str());
          return 1;
        }
        if (auto r = pointingReady(*answer)) last = r;
        if (last && *last == (want != 0)) {
          std::printf("WAITED ready=%s\n", show(last));
          break;
        }
        if (msLeft(deadline) == 0) {
          std::printf("TIMEOUT ready=%s\n", show(last));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } else {
      uint8_t code;
      if (cmd == "status") code = kStatusCheck;
      else if (cmd == "init") code = kPointingInitialize;
      else if (cmd == "term") code = kPointingTerminate;
      else if (cmd == "report") code = kPostPointingReport;
      else {
        std::printf("ERROR unknown command %s\n", cmd.c_str());
        return 1;
      }
      const auto answer = conn.request(payloadFor(code));
      if (!answer) {
        std::printf("ERROR %s: %s\n", cmd.c_str(), conn.error().c_str());
        return 1;
      }
      std::printf("RESPONSE %s ready=%s payload=%s\n", cmd.c_str(), show(pointingReady(*answer)), hex(*answer).c_str());
    }
    std::fflush(stdout);
  }
  ::close(fd);
  std::printf("CLOSED\n");
  return 0;
}

}  // namespace trevlo::vmtool
