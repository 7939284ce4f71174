#include <dirent.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "vm_tool.h"

namespace trevlo::vmtool {

int stopSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  return signalfd(-1, &mask, SFD_CLOEXEC);
}

bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string eventName(int fd) {
  char sys[64] = {};
  if (ioctl(fd, UI_GET_SYSNAME(sizeof(sys)), sys) < 0) return "";
  const std::string dir = std::string("/sys/devices/virtual/input/") + sys;
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (DIR* d = opendir(dir.c_str())) {
      std::string found;
      while (dirent* entry = readdir(d)) {
        if (std::strncmp(entry->d_name, "event", 5) == 0) found = entry->d_name;
      }
      closedir(d);
      if (!found.empty()) return found;
    }
    usleep(10000);
  }
  return "";
}

}  // namespace trevlo::vmtool

int main(int argc, char** argv) {
  using namespace trevlo::vmtool;
  const char* tool = argc > 1 ? argv[1] : "";
  if (std::strcmp(tool, "uhid-mouse") == 0) return uhidMouse(argc - 1, argv + 1);
  if (std::strcmp(tool, "uevents") == 0) return ueventListen(argc - 1, argv + 1);
  if (std::strcmp(tool, "input-devices") == 0) return inputDevices(argc - 1, argv + 1);
  if (std::strcmp(tool, "vhid-client") == 0) return vhidClient(argc - 1, argv + 1);
  if (std::strcmp(tool, "tsc-khz") == 0) return tscKhz(argc - 1, argv + 1);
  if (std::strcmp(tool, "touchpad") == 0) return touchpad(argc - 1, argv + 1);
  if (std::strcmp(tool, "grabbed") == 0) return grabbed(argc - 1, argv + 1);
  if (std::strcmp(tool, "pointer") == 0) return pointer(argc - 1, argv + 1);
  if (std::strcmp(tool, "flag-watch") == 0) return flagWatch(argc - 1, argv + 1);
  std::fprintf(stderr,
               "usage: %s uhid-mouse [--name N] [--vendor V] [--product P] [--interfaces K] [--commands]\n"
               "       %s uevents [--subsystem S] [--seconds T]\n"
               "       %s input-devices\n"
               "       %s vhid-client SOCKET   (commands on standard input)\n"
               "       %s tsc-khz\n"
               "       %s touchpad --name N --bus i8042|usb [--keys] [--topbuttonpad]   (commands on standard input)\n"
               "       %s grabbed /dev/input/eventN\n"
               "       %s pointer [--name N] [--vendor V] [--product P] [--typing-keys]   (commands on standard input)\n"
               "       %s flag-watch PATH\n",
               argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
