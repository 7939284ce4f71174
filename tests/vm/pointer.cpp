// pointer: a USB mouse made through uinput (relative X/Y, wheel, three buttons), optionally with the
// letter, digit and space keys of a keyboard in the same node. Commands on standard input, one a
// line; each answered on standard output once it is done:
//   move           one report: X and Y by one                 -> MOVED <before> <after>
//   key            press and release "a" (with --typing-keys)   -> KEYED
//   run HZ SECS    HZ reports a second for SECS seconds         -> RAN <reports> <milliseconds>
// <before> and <after> are the real-time clock's whole seconds just before and just after the
// report was written: the kernel stamps the report between the two. At start it prints
// "READY event=eventX"; at end of input the device goes.
//
//   pointer --name N --vendor V --product P [--typing-keys]

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include "vm_tool.h"

namespace trevlo::vmtool {
namespace {

bool report(int fd, unsigned type, unsigned code, int value, bool more = false) {
  input_event e[3]{};
  e[0].type = static_cast<__u16>(type);
  e[0].code = static_cast<__u16>(code);
  e[0].value = value;
  int n = 1;
  if (more) {  // the Y axis beside the X
    e[1].type = EV_REL;
    e[1].code = REL_Y;
    e[1].value = value;
    n = 2;
  }
  e[n].type = EV_SYN;
  e[n].code = SYN_REPORT;
  return writeAll(fd, e, sizeof(input_event) * static_cast<size_t>(n + 1));
}

long long realSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec);
}

int makePointer(const std::string& name, unsigned vendor, unsigned product, bool typingKeys) {
  const int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ioctl(fd, UI_SET_EVBIT, EV_SYN);
  ioctl(fd, UI_SET_EVBIT, EV_KEY);
  ioctl(fd, UI_SET_EVBIT, EV_REL);
  for (unsigned axis : {REL_X, REL_Y, REL_WHEEL}) ioctl(fd, UI_SET_RELBIT, axis);
  for (unsigned button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) ioctl(fd, UI_SET_KEYBIT, button);
  if (typingKeys) {
    for (unsigned key = KEY_1; key <= KEY_0; ++key) ioctl(fd, UI_SET_KEYBIT, key);
    for (unsigned key = KEY_Q; key <= KEY_P; ++key) ioctl(fd, UI_SET_KEYBIT, key);
    for (unsigned key = KEY_A; key <= KEY_L; ++key) ioctl(fd, UI_SET_KEYBIT, key);
    for (unsigned key = KEY_Z; key <= KEY_M; ++key) ioctl(fd, UI_SET_KEYBIT, key);
    ioctl(fd, UI_SET_KEYBIT, KEY_SPACE);
  }
  uinput_setup setup{};
  std::snprintf(setup.name, sizeof(setup.name), "%s", name.c_str());
  setup.id.bustype = BUS_USB;
  setup.id.vendor = static_cast<__u16>(vendor);
  setup.id.product = static_cast<__u16>(product);
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// `hz` reports a second for `seconds`, each its own write (and so its own wake-up of a reader
// that waits), on the monotonic clock's schedule: reports that fell behind (a guest's sleep is
// coarse) are made up at once, so the count holds whatever the sleep's granularity.
bool run(int fd, int hz, int seconds, long& reports, long& elapsedMs) {
  auto ns = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
  };
  const long long start = ns();
  const long long step = 1000000000LL / hz;
  const long long total = static_cast<long long>(hz) * seconds;
  reports = 0;
  while (reports < total) {
    const long long due = std::min(total, (ns() - start) / step + 1);
    for (; reports < due; ++reports) {
      if (!report(fd, EV_REL, REL_X, reports % 2 == 0 ? 1 : -1, true)) return false;
    }
    const long long next = start + reports * step;
    const timespec at{static_cast<time_t>(next / 1000000000LL), static_cast<long>(next % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
  elapsedMs = static_cast<long>((ns() - start) / 1000000);
  return true;
}

}  // namespace

int pointer(int argc, char** argv) {
  std::string name = "Trevlo VM USB Mouse";
  unsigned vendor = 0x1234, product = 0x567a;
  bool typingKeys = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--vendor" && i + 1 < argc) {
      vendor = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--product" && i + 1 < argc) {
      product = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--typing-keys") {
      typingKeys = true;
    } else {
      std::fprintf(stderr, "pointer: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const int fd = makePointer(name, vendor, product, typingKeys);
  if (fd < 0) {
    std::fprintf(stderr, "pointer: cannot create the device: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("READY event=%s\n", eventName(fd).c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "move") {
      const long long before = realSeconds();
      if (!report(fd, EV_REL, REL_X, 1, true)) return 1;
      std::printf("MOVED %lld %lld\n", before, realSeconds());
    } else if (command == "key" && typingKeys) {
      if (!report(fd, EV_KEY, KEY_A, 1) || !report(fd, EV_KEY, KEY_A, 0)) return 1;
      std::printf("KEYED\n");
    } else if (int hz = 0, seconds = 0; command == "run" && (words >> hz >> seconds) && hz > 0 && hz <= 10000 && seconds > 0) {
      long reports = 0, elapsedMs = 0;
      if (!run(fd, hz, seconds, reports, elapsedMs)) return 1;
      std::printf("RAN %ld %ld\n", reports, elapsedMs);
    } else {
      std::printf("UNKNOWN %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  ioctl(fd, UI_DEV_DESTROY);
  return 0;
}

}  // namespace trevlo::vmtool
