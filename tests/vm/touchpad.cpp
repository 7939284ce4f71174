// touchpad: a touchpad made through uinput (a clickpad with multitouch axes and their resolution),
// optionally with a small USB keyboard beside it whose keys end the phases of a check. Commands on
// standard input, one a line; each answered on standard output once it is done:
//   swipe      one finger down, 20 steps of 1 mm to the right, up        -> SWIPED
//   key N      press and release the key "N" (1 to 9) on the keyboard    -> KEYED N
//   down X Y   one finger down at X, Y mm from the top left corner        -> DOWN
//   move X Y   the finger to X, Y mm                                      -> MOVED
//   up         the finger lifted                                          -> UP
//   press      the pad clicked down (BTN_LEFT)                            -> PRESSED
//   release    the click let go                                           -> RELEASED
// At start it prints "READY touchpad=eventX [keys=eventY]"; at end of input the devices go.
//
//   touchpad --name N --bus i8042|usb [--keys] [--topbuttonpad]
//
// --topbuttonpad marks the pad INPUT_PROP_TOPBUTTONPAD (the pointing stick's buttons on its top strip).
//
// grabbed: whether another reader holds an input device exclusively, as the touchpad guard does.
//   grabbed /dev/input/eventN   prints "grabbed" and exits 0 when EVIOCGRAB fails with EBUSY,
//                               prints "free" and exits 1 when it succeeds, exits 2 on any other error

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "vm_tool.h"

namespace trevlo::vmtool {
namespace {

constexpr int kUnitsPerMm = 20;
constexpr int kWidth = 100 * kUnitsPerMm;  // 100 x 70 mm
constexpr int kHeight = 70 * kUnitsPerMm;

bool emit(int fd, unsigned type, unsigned code, int value) {
  input_event e{};
  e.type = static_cast<__u16>(type);
  e.code = static_cast<__u16>(code);
  e.value = value;
  return writeAll(fd, &e, sizeof(e));
}

bool syn(int fd) { return emit(fd, EV_SYN, SYN_REPORT, 0); }

void absSetup(int fd, unsigned code, int max, int resolution) {
  uinput_abs_setup a{};
  a.code = static_cast<__u16>(code);
  a.absinfo.minimum = 0;
  a.absinfo.maximum = max;
  a.absinfo.resolution = resolution;
  ioctl(fd, UI_ABS_SETUP, &a);
}

int makeTouchpad(const std::string& name, unsigned bus, bool topButtons) {
  const int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ioctl(fd, UI_SET_EVBIT, EV_SYN);
  ioctl(fd, UI_SET_EVBIT, EV_KEY);
  ioctl(fd, UI_SET_EVBIT, EV_ABS);
  for (unsigned key : {BTN_LEFT, BTN_TOUCH, BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP, BTN_TOOL_TRIPLETAP}) {
    ioctl(fd, UI_SET_KEYBIT, key);
  }
  for (unsigned axis : {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID}) {
    ioctl(fd, UI_SET_ABSBIT, axis);
  }
  ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_POINTER);
  ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_BUTTONPAD);
  if (topButtons) ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_TOPBUTTONPAD);
  absSetup(fd, ABS_X, kWidth, kUnitsPerMm);
  absSetup(fd, ABS_Y, kHeight, kUnitsPerMm);
  absSetup(fd, ABS_MT_POSITION_X, kWidth, kUnitsPerMm);
  absSetup(fd, ABS_MT_POSITION_Y, kHeight, kUnitsPerMm);
  absSetup(fd, ABS_MT_SLOT, 4, 0);
  absSetup(fd, ABS_MT_TRACKING_ID, 65535, 0);

  uinput_setup setup{};
  std::snprintf(setup.name, sizeof(setup.name), "%s", name.c_str());
  setup.id.bustype = static_cast<__u16>(bus);
  setup.id.vendor = 0x1234;
  setup.id.product = bus == BUS_USB ? 0x5681 : 0x5680;
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int makeKeyboard() {
  const int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ioctl(fd, UI_SET_EVBIT, EV_SYN);
  ioctl(fd, UI_SET_EVBIT, EV_KEY);
  for (unsigned key = KEY_1; key <= KEY_9; ++key) ioctl(fd, UI_SET_KEYBIT, key);
  uinput_setup setup{};
  std::snprintf(setup.name, sizeof(setup.name), "Trevlo VM Keys");
  setup.id.bustype = BUS_USB;  // external: libinput pairs no disable-while-typing with it
  setup.id.vendor = 0x1234;
  setup.id.product = 0x5682;
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool swipe(int fd, int trackingId) {
  int x = 30 * kUnitsPerMm;
  const int y = 35 * kUnitsPerMm;
  bool ok = emit(fd, EV_ABS, ABS_MT_SLOT, 0) && emit(fd, EV_ABS, ABS_MT_TRACKING_ID, trackingId) &&
            emit(fd, EV_ABS, ABS_MT_POSITION_X, x) && emit(fd, EV_ABS, ABS_MT_POSITION_Y, y) &&
            emit(fd, EV_KEY, BTN_TOUCH, 1) && emit(fd, EV_KEY, BTN_TOOL_FINGER, 1) && emit(fd, EV_ABS, ABS_X, x) &&
            emit(fd, EV_ABS, ABS_Y, y) && syn(fd);
  // A finger's pace, 1 mm per 12 ms.
  for (int step = 0; ok && step < 20; ++step) {
    usleep(12000);
    x += kUnitsPerMm;
    ok = emit(fd, EV_ABS, ABS_MT_POSITION_X, x) && emit(fd, EV_ABS, ABS_X, x) && syn(fd);
  }
  usleep(12000);
  return ok && emit(fd, EV_ABS, ABS_MT_TRACKING_ID, -1) && emit(fd, EV_KEY, BTN_TOUCH, 0) &&
         emit(fd, EV_KEY, BTN_TOOL_FINGER, 0) && syn(fd);
}

bool place(int fd, int xMm, int yMm) {
  const int x = xMm * kUnitsPerMm;
  const int y = yMm * kUnitsPerMm;
  return emit(fd, EV_ABS, ABS_MT_SLOT, 0) && emit(fd, EV_ABS, ABS_MT_POSITION_X, x) && emit(fd, EV_ABS, ABS_MT_POSITION_Y, y) &&
         emit(fd, EV_ABS, ABS_X, x) && emit(fd, EV_ABS, ABS_Y, y);
}

// The finger's commands: down, move, up, press, release. Empty when `line` is none of them.
std::string fingerCommand(int fd, const std::string& line, int& trackingId) {
  int x = 0, y = 0;
  char extra = 0;
  if (std::sscanf(line.c_str(), "down %d %d %c", &x, &y, &extra) == 2) {
    bool ok = place(fd, x, y) && emit(fd, EV_ABS, ABS_MT_TRACKING_ID, ++trackingId) && emit(fd, EV_KEY, BTN_TOUCH, 1) &&
              emit(fd, EV_KEY, BTN_TOOL_FINGER, 1) && syn(fd);
    return ok ? "DOWN" : "FAILED";
  }
  if (std::sscanf(line.c_str(), "move %d %d %c", &x, &y, &extra) == 2) {
    return place(fd, x, y) && syn(fd) ? "MOVED" : "FAILED";
  }
  if (line == "up") {
    bool ok = emit(fd, EV_ABS, ABS_MT_SLOT, 0) && emit(fd, EV_ABS, ABS_MT_TRACKING_ID, -1) && emit(fd, EV_KEY, BTN_TOUCH, 0) &&
              emit(fd, EV_KEY, BTN_TOOL_FINGER, 0) && syn(fd);
    return ok ? "UP" : "FAILED";
  }
  if (line == "press" || line == "release") {
    const bool press = line == "press";
    return emit(fd, EV_KEY, BTN_LEFT, press ? 1 : 0) && syn(fd) ? (press ? "PRESSED" : "RELEASED") : "FAILED";
  }
  return "";
}

}  // namespace

int touchpad(int argc, char** argv) {
  std::string name = "Trevlo VM Touchpad";
  unsigned bus = BUS_I8042;
  bool keys = false;
  bool topButtons = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--bus" && i + 1 < argc) {
      const std::string b = argv[++i];
      bus = b == "usb" ? BUS_USB : BUS_I8042;
    } else if (arg == "--keys") {
      keys = true;
    } else if (arg == "--topbuttonpad") {
      topButtons = true;
    } else {
      std::fprintf(stderr, "touchpad: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const int pad = makeTouchpad(name, bus, topButtons);
  if (pad < 0) {
    std::fprintf(stderr, "touchpad: cannot create the touchpad: %s\n", std::strerror(errno));
    return 1;
  }
  const int kbd = keys ? makeKeyboard() : -1;
  if (keys && kbd < 0) {
    std::fprintf(stderr, "touchpad: cannot create the keyboard: %s\n", std::strerror(errno));
    return 1;
  }
  std::string ready = "READY touchpad=" + eventName(pad);
  if (keys) ready += " keys=" + eventName(kbd);
  std::printf("%s\n", ready.c_str());
  std::fflush(stdout);

  int trackingId = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "swipe") {
      if (!swipe(pad, ++trackingId)) return 1;
      std::printf("SWIPED\n");
    } else if (line.rfind("key ", 0) == 0 && kbd >= 0 && line.size() == 5 && line[4] >= '1' && line[4] <= '9') {
      const unsigned key = KEY_1 + static_cast<unsigned>(line[4] - '1');
      if (!emit(kbd, EV_KEY, key, 1) || !syn(kbd) || !emit(kbd, EV_KEY, key, 0) || !syn(kbd)) return 1;
      std::printf("KEYED %c\n", line[4]);
    } else if (const std::string done = fingerCommand(pad, line, trackingId); !done.empty()) {
      std::printf("%s\n", done.c_str());
    } else {
      std::printf("UNKNOWN %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  ioctl(pad, UI_DEV_DESTROY);
  if (kbd >= 0) ioctl(kbd, UI_DEV_DESTROY);
  return 0;
}

int grabbed(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "grabbed: usage: grabbed /dev/input/eventN\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "grabbed: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  if (ioctl(fd, EVIOCGRAB, 1) == 0) {
    ioctl(fd, EVIOCGRAB, 0);
    close(fd);
    std::puts("free");
    return 1;
  }
  const int error = errno;
  close(fd);
  if (error != EBUSY) {
    std::fprintf(stderr, "grabbed: EVIOCGRAB: %s\n", std::strerror(error));
    return 2;
  }
  std::puts("grabbed");
  return 0;
}

}  // namespace trevlo::vmtool
