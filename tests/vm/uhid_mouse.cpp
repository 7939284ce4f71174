// uhid-mouse: a USB mouse made with the kernel's uhid driver.
//
// Creates one or more HID interfaces of one device (same name, vendor and product, phys ending in
// /input0, /input1, ...), waits until the kernel has started every one of them (UHID_START), prints
// "READY" and stays until SIGTERM or SIGINT, then destroys them (UHID_DESTROY), prints "GONE" and
// exits 0. Exits 1 without "READY" if the kernel does not start them within 30 seconds.
//
// With --commands it reads commands from standard input once ready, one a line:
//   move   one report on the first interface, X and Y by one   -> MOVED <ms>
// <ms> is the wall clock (CLOCK_REALTIME) in milliseconds just before the report is handed to the
// kernel. At the end of the input it stays until the signal as without the option.

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vm_tool.h"

namespace trevlo::vmtool {
namespace {

// A three-button mouse with 8-bit relative X and Y, as the boot protocol mouse of a USB device.
constexpr unsigned char kMouseDescriptor[] = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xa1, 0x01,        // Collection (Application)
    0x09, 0x01,        //   Usage (Pointer)
    0xa1, 0x00,        //   Collection (Physical)
    0x05, 0x09,        //     Usage Page (Button)
    0x19, 0x01,        //     Usage Minimum (1)
    0x29, 0x03,        //     Usage Maximum (3)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x95, 0x03,        //     Report Count (3)
    0x75, 0x01,        //     Report Size (1)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0x95, 0x01,        //     Report Count (1)
    0x75, 0x05,        //     Report Size (5)
    0x81, 0x01,        //     Input (Constant): padding
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x15, 0x81,        //     Logical Minimum (-127)
    0x25, 0x7f,        //     Logical Maximum (127)
    0x75, 0x08,        //     Report Size (8)
    0x95, 0x02,        //     Report Count (2)
    0x81, 0x06,        //     Input (Data, Variable, Relative)
    0xc0,              //   End Collection
    0xc0,              // End Collection
};

bool sendEvent(int fd, const uhid_event& ev) { return writeAll(fd, &ev, sizeof ev); }

// Answers the kernel's report requests so that none of them waits for its time-out.
void answer(int fd, const uhid_event& in) {
  uhid_event out{};
  if (in.type == UHID_GET_REPORT) {
    out.type = UHID_GET_REPORT_REPLY;
    out.u.get_report_reply.id = in.u.get_report.id;
    out.u.get_report_reply.err = EIO;
    sendEvent(fd, out);
  } else if (in.type == UHID_SET_REPORT) {
    out.type = UHID_SET_REPORT_REPLY;
    out.u.set_report_reply.id = in.u.set_report.id;
    out.u.set_report_reply.err = EIO;
    sendEvent(fd, out);
  }
}

long long realMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads one command line from standard input and carries it out; false at the end of the input.
bool command(int fd) {
  static std::string pending;
  char buffer[256];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n <= 0) return n < 0 && errno == EINTR;
  pending.append(buffer, static_cast<size_t>(n));
  for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (line == "move") {
      uhid_event ev{};
      ev.type = UHID_INPUT2;
      ev.u.input2.size = 3;
      ev.u.input2.data[0] = 0;  // no button
      ev.u.input2.data[1] = 1;  // X
      ev.u.input2.data[2] = 1;  // Y
      const long long at = realMs();
      if (!sendEvent(fd, ev)) {
        std::perror("uhid-mouse: UHID_INPUT2");
        continue;
      }
      std::printf("MOVED %lld\n", at);
    } else {
      std::printf("UNKNOWN %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int uhidMouse(int argc, char** argv) {
  std::string name = "Trevlo VM Mouse";
  unsigned long vendor = 0x1234, product = 0x5678;
  int interfaces = 1;
  bool commands = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--commands") {
      commands = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "uhid-mouse: %s needs a value\n", opt.c_str());
      return 2;
    }
    if (opt == "--name") name = argv[i + 1];
    else if (opt == "--vendor") vendor = std::strtoul(argv[i + 1], nullptr, 0);
    else if (opt == "--product") product = std::strtoul(argv[i + 1], nullptr, 0);
    else if (opt == "--interfaces") interfaces = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "uhid-mouse: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (interfaces < 1 || interfaces > 8 || name.size() >= sizeof(uhid_create2_req::name)) {
    std::fprintf(stderr, "uhid-mouse: bad arguments\n");
    return 2;
  }

  const int sfd = stopSignals();
  if (sfd < 0) {
    std::perror("uhid-mouse: signalfd");
    return 1;
  }

  std::vector<int> fds;
  for (int i = 0; i < interfaces; ++i) {
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      std::perror("uhid-mouse: /dev/uhid");
      return 1;
    }
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    auto& c = ev.u.create2;
    std::snprintf(reinterpret_cast<char*>(c.name), sizeof c.name, "%s", name.c_str());
    std::snprintf(reinterpret_cast<char*>(c.phys), sizeof c.phys, "usb-trevlo-vm-1/input%d", i);
    std::snprintf(reinterpret_cast<char*>(c.uniq), sizeof c.uniq, "TVM0001");
    c.rd_size = sizeof kMouseDescriptor;
    c.bus = BUS_USB;
    c.vendor = static_cast<__u32>(vendor);
    c.product = static_cast<__u32>(product);
    c.version = 0x0110;
    std::memcpy(c.rd_data, kMouseDescriptor, sizeof kMouseDescriptor);
    if (!sendEvent(fd, ev)) {
      std::perror("uhid-mouse: UHID_CREATE2");
      return 1;
    }
    fds.push_back(fd);
  }

  // Creation is asynchronous: the kernel probes a driver and sends UHID_START when it is bound.
  std::vector<bool> started(fds.size(), false);
  size_t startedCount = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ready = false, stop = false;
  while (!stop) {
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    pfds.push_back({commands && ready ? STDIN_FILENO : -1, POLLIN, 0});
    pfds.push_back({sfd, POLLIN, 0});
    const int timeout = ready ? -1 : msLeft(deadline);
    const int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("uhid-mouse: poll");
      return 1;
    }
    if (n == 0) {
      std::fprintf(stderr, "uhid-mouse: %zu of %zu interfaces started within 30 s\n", startedCount, fds.size());
      return 1;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      uhid_event ev{};
      if (::read(fds[i], &ev, sizeof ev) <= 0) continue;
      if (ev.type == UHID_START && !started[i]) {
        started[i] = true;
        ++startedCount;
      }
      answer(fds[i], ev);
    }
    if (!ready && startedCount == fds.size()) {
      ready = true;
      std::printf("READY\n");
      std::fflush(stdout);
    }
    if (pfds[fds.size()].revents & (POLLIN | POLLHUP)) commands = command(fds.front());
    if (pfds.back().revents & POLLIN) stop = true;
  }

  for (int fd : fds) {
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    sendEvent(fd, ev);
    ::close(fd);
  }
  std::printf("GONE\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace trevlo::vmtool
