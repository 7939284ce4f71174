// A built-in touchpad for the system test, made through uinput, and a probe that tells whether
// someone else holds an input device exclusively.
//
//   trevlo-test-touchpad create      creates the touchpad, prints "EVENT /dev/input/eventN" once
//                                    it exists, keeps it until SIGTERM or SIGINT
//   trevlo-test-touchpad grabbed DEV exit 0 when another reader holds DEV exclusively (EVIOCGRAB
//                                    fails with EBUSY), 1 when it is free, 2 on any other error
#include <linux/input.h>
#include <linux/uinput.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

bool set_abs(int fd, int code, int min, int max, int resolution) {
  uinput_abs_setup abs{};
  abs.code = static_cast<__u16>(code);
  abs.absinfo.minimum = min;
  abs.absinfo.maximum = max;
  abs.absinfo.resolution = resolution;
  return ioctl(fd, UI_SET_ABSBIT, code) == 0 && ioctl(fd, UI_ABS_SETUP, &abs) == 0;
}

int fail(const char* what) {
  std::fprintf(stderr, "trevlo-test-touchpad: %s: %s\n", what, std::strerror(errno));
  return 2;
}

// The event node of the device that uinput made: /sys/devices/virtual/input/<sysname>/eventN.
std::string event_node(int fd) {
  char sysname[64] = {};
  if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) return {};
  std::string dir = std::string("/sys/devices/virtual/input/") + sysname;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  std::string node;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "event", 5) == 0) node = std::string("/dev/input/") + e->d_name;
  }
  closedir(d);
  return node;
}

int create() {
  int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("/dev/uinput");
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 &&
            ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
  for (int key : {BTN_LEFT, BTN_TOUCH, BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP, BTN_TOOL_TRIPLETAP}) {
    ok = ok && ioctl(fd, UI_SET_KEYBIT, key) == 0;
  }
  ok = ok && ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_POINTER) == 0 && ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_BUTTONPAD) == 0;
  ok = ok && set_abs(fd, ABS_X, 0, 3000, 30) && set_abs(fd, ABS_Y, 0, 2000, 30) &&
       set_abs(fd, ABS_MT_SLOT, 0, 4, 0) && set_abs(fd, ABS_MT_TRACKING_ID, 0, 65535, 0) &&
       set_abs(fd, ABS_MT_POSITION_X, 0, 3000, 30) && set_abs(fd, ABS_MT_POSITION_Y, 0, 2000, 30);
  if (!ok) return fail("setting up the touchpad");
  uinput_setup setup{};
  setup.id.bustype = BUS_I8042;
  setup.id.vendor = 0x0002;
  setup.id.product = 0x0007;
  std::snprintf(setup.name, sizeof setup.name, "%s", "Trevlo Test Touchpad");
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) return fail("creating the touchpad");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  std::string node = event_node(fd);
  if (node.empty()) return fail("finding the touchpad's event node");
  std::printf("EVENT %s\n", node.c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  ioctl(fd, UI_DEV_DESTROY);
  close(fd);
  return 0;
}

int grabbed(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(path);
  if (ioctl(fd, EVIOCGRAB, 1) == 0) {
    ioctl(fd, EVIOCGRAB, 0);
    close(fd);
    std::puts("free");
    return 1;
  }
  int error = errno;
  close(fd);
  if (error != EBUSY) {
    errno = error;
    return fail("EVIOCGRAB");
  }
  std::puts("grabbed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "create") == 0) return create();
  if (argc == 3 && std::strcmp(argv[1], "grabbed") == 0) return grabbed(argv[2]);
  std::fputs("usage: trevlo-test-touchpad create | grabbed /dev/input/eventN\n", stderr);
  return 2;
}
