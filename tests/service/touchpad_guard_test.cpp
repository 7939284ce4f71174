// The touchpad guard against real kernel touchpads made through uinput, marked by the running
// systemd-udevd: a touchpad another program holds is taken once it lets go, and a held one that
// stops counting as built in on a "change" is let go.

#include "test_support.hpp"
#include "touchpad_guard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using namespace service_test;
using trevlo::vhid_service::touchpad_guard;

// A multitouch clickpad on the i8042 bus, as udev's input_id marks touchpads; closed on destruction.
class uinput_touchpad {
public:
  explicit uinput_touchpad(const std::string& name) : name_(name) {
    fd_ = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      return;
    }
    ::ioctl(fd_, UI_SET_EVBIT, EV_SYN);
    ::ioctl(fd_, UI_SET_EVBIT, EV_KEY);
    ::ioctl(fd_, UI_SET_EVBIT, EV_ABS);
    for (unsigned key : {BTN_LEFT, BTN_TOUCH, BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP}) {
      ::ioctl(fd_, UI_SET_KEYBIT, key);
    }
    ::ioctl(fd_, UI_SET_PROPBIT, INPUT_PROP_POINTER);
    ::ioctl(fd_, UI_SET_PROPBIT, INPUT_PROP_BUTTONPAD);
    for (unsigned axis : {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID}) {
      ::ioctl(fd_, UI_SET_ABSBIT, axis);
      uinput_abs_setup a{};
      a.code = static_cast<__u16>(axis);
      a.absinfo.maximum = axis == ABS_MT_SLOT ? 4 : axis == ABS_MT_TRACKING_ID ? 65535 : 1000;
      a.absinfo.resolution = axis == ABS_MT_SLOT || axis == ABS_MT_TRACKING_ID ? 0 : 10;
      ::ioctl(fd_, UI_ABS_SETUP, &a);
    }
    uinput_setup setup{};
    std::snprintf(setup.name, sizeof(setup.name), "%s", name.c_str());
    setup.id.bustype = BUS_I8042;
    setup.id.vendor = 0x1234;
    setup.id.product = 0x5690;
    if (::ioctl(fd_, UI_DEV_SETUP, &setup) < 0 || ::ioctl(fd_, UI_DEV_CREATE) < 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    char sys[64] = {};
    if (::ioctl(fd_, UI_GET_SYSNAME(sizeof(sys)), sys) >= 0) {
      sysdir_ = std::string("/sys/devices/virtual/input/") + sys;
    }
  }
  ~uinput_touchpad() {
    if (fd_ >= 0) {
      ::ioctl(fd_, UI_DEV_DESTROY);
      ::close(fd_);
    }
  }

  // The event node once udev has marked it a touchpad, or empty. Bounded by udev's pace under an
  // emulated CPU (a burst of devices takes it many seconds there), not by the code under test.
  std::string node() const {
    std::string found;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (found.empty() && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(sysdir_, ec)) {
        auto name = entry.path().filename().string();
        std::ifstream f(entry.path() / "dev");
        unsigned major = 0, minor = 0;
        char colon = 0;
        if (name.rfind("event", 0) == 0 && f >> major >> colon >> minor) {
          std::ifstream data("/run/udev/data/c" + std::to_string(major) + ":" + std::to_string(minor));
          std::stringstream s;
          s << data.rdbuf();
          if (s.str().find("E:ID_INPUT_TOUCHPAD=1") != std::string::npos) {
            found = "/dev/input/" + name;
          }
        }
      }
      if (found.empty()) {
        std::this_thread::sleep_for(20ms);
      }
    }
    return found;
  }

  bool made() const { return fd_ >= 0 && !sysdir_.empty(); }

private:
  std::string name_;
  int fd_ = -1;
  std::string sysdir_;
};

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TouchpadGuardTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access("/dev/uinput", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs /dev/uinput to make a touchpad";
    }
    if (::access("/run/udev/control", F_OK) != 0) {
      GTEST_SKIP() << "needs a running systemd-udevd to mark touchpads";
    }
  }
  void TearDown() override {
    if (guard) {
      // Once it has let go, the guard waits for nothing more and the loop ends.
      guard->release();
      work.reset();
      thread.join();
    }
  }

  void start_guard(int monitor_buffer_bytes = 0) {
    guard = std::make_shared<touchpad_guard>(
        io.get_executor(), log.sink(),
        touchpad_guard::timing{std::chrono::milliseconds(20), std::chrono::milliseconds(100), monitor_buffer_bytes});
    thread = std::thread([this] { io.run(); });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  line_log log;
  std::shared_ptr<touchpad_guard> guard;
  std::thread thread;
};

TEST_F(TouchpadGuardTest, ATouchpadHeldByAnotherProgramIsTakenOnceItLetsGo) {
  uinput_touchpad pad("Trevlo Test Busy Touchpad");
  ASSERT_TRUE(pad.made());
  const std::string node = pad.node();
  ASSERT_FALSE(node.empty()) << "udev did not mark the touchpad";
  const int other = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::ioctl(other, EVIOCGRAB, 1), 0);

  start_guard();
  guard->hold(nullptr);
  ASSERT_TRUE(log.wait_containing("\"Trevlo Test Busy Touchpad\" at " + node + " is held by another program"));
  EXPECT_EQ(log.count_containing("touchpad taken: \"Trevlo Test Busy Touchpad\""), 0u);

  ::ioctl(other, EVIOCGRAB, 0);
  EXPECT_TRUE(log.wait_containing("touchpad taken: \"Trevlo Test Busy Touchpad\" at " + node));
  EXPECT_EQ(log.count_containing("is held by another program"), 1u) << "said once, however often tried";
  // The guard holds it now: another grab fails.
  EXPECT_NE(::ioctl(other, EVIOCGRAB, 1), 0);
  ::close(other);
}

TEST_F(TouchpadGuardTest, AHeldTouchpadThatStopsCountingAsBuiltInIsLetGo) {
  uinput_touchpad pad("Trevlo Test Docked Touchpad");
  ASSERT_TRUE(pad.made());
  const std::string node = pad.node();
  ASSERT_FALSE(node.empty()) << "udev did not mark the touchpad";
  start_guard();
  guard->hold(nullptr);
  ASSERT_TRUE(log.wait_containing("touchpad taken: \"Trevlo Test Docked Touchpad\" at " + node));

  // udev's verdict changes (as an hwdb update or a dock's rule would make it), then a "change".
  const std::string rule = "/run/udev/rules.d/99-trevlo-guard-test.rules";
  ::mkdir("/run/udev/rules.d", 0755);
  std::ofstream(rule) << "KERNEL==\"event*\", ATTRS{name}==\"Trevlo Test Docked Touchpad\", ENV{ID_INTEGRATION}=\"external\"\n";
  run({"udevadm", "control", "--reload"});
  run({"udevadm", "trigger", "--action=change", "--settle", node});
  const bool let_go = log.wait_containing("\"Trevlo Test Docked Touchpad\" at " + node + " no longer counts as a built-in touchpad");
  ::unlink(rule.c_str());
  run({"udevadm", "control", "--reload"});
  ASSERT_TRUE(let_go);
  // The grab is gone with it.
  const int other = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(::ioctl(other, EVIOCGRAB, 1), 0);
  ::close(other);
}

// A burst of devices (a dock, a resume) overflows the monitor's socket while the guard is busy:
// the events are lost, and the touchpad that came with them is found by looking again.
TEST_F(TouchpadGuardTest, EventsLostToAFullMonitorSocketAreMadeUpByLookingAgain) {
  start_guard(4096);
  guard->hold(nullptr);
  std::promise<void> held;
  asio::post(io, [&] { held.set_value(); });
  held.get_future().wait();

  // The guard's loop is kept busy while the burst arrives, so nothing reads the socket meanwhile.
  std::promise<void> burst_done;
  std::promise<void> loop_blocked;
  asio::post(io, [&] {
    loop_blocked.set_value();
    burst_done.get_future().wait();
  });
  loop_blocked.get_future().wait();
  std::vector<std::unique_ptr<uinput_touchpad>> burst;
  // Each device brings udev messages for its input device and its event node, and the socket's
  // buffer (twice the 4096 bytes asked for) counts each with its overhead: ten devices overflow it
  // several times over.
  for (int i = 0; i < 10; ++i) {
    burst.push_back(std::make_unique<uinput_touchpad>("Trevlo Test Burst " + std::to_string(i)));
  }
  uinput_touchpad pad("Trevlo Test Touchpad After Resume");
  const std::string node = pad.made() ? pad.node() : std::string();
  burst_done.set_value();
  ASSERT_TRUE(pad.made());
  ASSERT_FALSE(node.empty()) << "udev did not mark the touchpad";

  EXPECT_TRUE(log.wait_containing("udev's events came faster than they were read; looking at the touchpads again"));
  EXPECT_TRUE(log.wait_containing("touchpad taken: \"Trevlo Test Touchpad After Resume\" at " + node));
}

} // namespace
