// uevents: the kernel's own uevents (NETLINK_KOBJECT_UEVENT, group 1), as they arrive without any
// udev daemon.
//
// Prints "LISTENING" once bound, then one line per event of the chosen subsystem ("hid" by default):
//   ACTION=<a>|DEVPATH=<p>|HID_ID=<id>|HID_NAME=<name>
// until SIGTERM or SIGINT or the time limit (--seconds, default 60).

#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "vm_tool.h"

namespace trevlo::vmtool {

int ueventListen(int argc, char** argv) {
  std::string subsystem = "hid";
  int seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--subsystem") subsystem = argv[i + 1];
    else if (opt == "--seconds") seconds = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "uevents: unknown option %s\n", opt.c_str());
      return 2;
    }
  }

  const int sfd = stopSignals();

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0 || sfd < 0) {
    std::perror("uevents: socket");
    return 1;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's group; udev re-broadcasts on group 2
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    std::perror("uevents: bind");
    return 1;
  }
  std::printf("LISTENING\n");
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[8192];
  for (;;) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {sfd, POLLIN, 0}};
    const int n = ::poll(pfds, 2, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (pfds[1].revents & POLLIN)) break;
    const ssize_t len = ::recv(fd, buf, sizeof buf - 1, 0);
    if (len <= 0) continue;
    buf[len] = '\0';
    // "action@devpath", then NUL-separated KEY=value pairs.
    std::map<std::string, std::string> env;
    for (ssize_t off = 0; off < len;) {
      const std::string field(buf + off);
      off += static_cast<ssize_t>(field.size()) + 1;
      const auto eq = field.find('=');
      if (eq != std::string::npos) env[field.substr(0, eq)] = field.substr(eq + 1);
    }
    if (env["SUBSYSTEM"] != subsystem) continue;
    std::printf("ACTION=%s|DEVPATH=%s|HID_ID=%s|HID_NAME=%s\n", env["ACTION"].c_str(), env["DEVPATH"].c_str(),
                env["HID_ID"].c_str(), env["HID_NAME"].c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace trevlo::vmtool
