// The real Trevlo program and the user's settings file: a file it cannot read is kept beside the
// new one when a setting changes, and a settings path that is not a file never holds up the launch.
//
// Changing a setting needs an input, so the program runs on a private Xvfb and the setting is the
// switch, flipped with the global hot key (Ctrl+Alt+T, pressed with xdotool). Everything else is
// private to the test: HOME, the runtime directory, the flag file and the session bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

namespace fs = std::filesystem;

using testing_support::readFile;
using testing_support::waitFor;
using testing_support::writeFile;
using Child = testing_support::ChildProcess;

class TrevloSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trevlo-settings-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(config().parent_path());
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    for (const pid_t pid : {xvfb_, bus_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    fs::remove_all(root);
  }

  // Starts a server that writes one line to the descriptor given as `fd_option` (its argument
  // follows it): the server's pid goes to `pid`, the line is returned.
  static std::string startServer(std::vector<std::string> argv, const std::string& fd_option, pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      argv.push_back(fd_option + std::to_string(fds[1]));
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    return line;
  }

  // A private X server; its display name.
  std::string startXvfb() {
    const std::string number =
        startServer({"Xvfb", "-nolisten", "tcp", "-screen", "0", "640x480x24", "-displayfd"}, "", xvfb_);
    return number.empty() ? std::string() : ":" + number;
  }

  // A private session bus with no service files, so a call to a missing service fails at once
  // (with no bus at all, Qt 6.8 keeps its question for the portal's settings open until the end,
  // and leaks it); its address.
  std::string startSessionBus() {
    return startServer({"dbus-daemon", "--config-file=" TREVLO_SESSION_BUS_CONFIG, "--nofork"}, "--print-address=",
                       bus_);
  }

  // The caller's environment without any display, plus the test's paths, `display` and its bus.
  std::vector<std::string> env(const std::string& display) const {
    std::vector<std::string> out = testing_support::environmentWithout(
        {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
         "TREVLO_STATE_FILE", "DBUS_SESSION_BUS_ADDRESS", "LSAN_OPTIONS"});
    out.push_back("HOME=" + (root / "home").string());
    out.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    out.push_back("TREVLO_STATE_FILE=" + flag().string());
    if (!bus.empty()) out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    if (display.empty()) {
      out.push_back("QT_QPA_PLATFORM=offscreen");
    } else {
      out.push_back("DISPLAY=" + display);
      out.push_back("QT_QPA_PLATFORM=xcb");
      // Memory that libraries below Qt's X11 platform plugin keep until exit on purpose.
      out.push_back("LSAN_OPTIONS=suppressions=" TREVLO_LSAN_SUPPRESSIONS);
    }
    return out;
  }

  fs::path config() const { return root / "home/.config/Trevlo/Trevlo.conf"; }
  fs::path flag() const { return root / "state"; }
  bool flagBecomes(const std::string& word) {
    return waitFor([&] { return readFile(flag()) == word; });
  }
  // Files beside the settings file other than itself.
  std::vector<fs::path> besideConfig() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(config().parent_path())) {
      if (e.path() != config()) out.push_back(e.path());
    }
    return out;
  }

  fs::path root;
  std::string bus;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
};

// Whether a client holds Ctrl+Alt+T on `display`'s root window: a grab of it is refused then.
// Trevlo grabs it once the session bus has said there is no portal to bind it with. The trial grab
// is made and released while the server serves only this connection, so that Trevlo's own grab
// never finds it taken.
bool hotKeyHeld(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c);
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, XK_t);
  const xcb_keycode_t key = codes ? codes[0] : 0;
  std::free(codes);
  xcb_key_symbols_free(syms);
  const std::uint16_t modifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
  xcb_grab_server(c);
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_grab_key_checked(c, 0, root, modifiers, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  const bool held = error != nullptr;
  std::free(error);
  if (!held) xcb_ungrab_key(c, key, root, modifiers);
  xcb_ungrab_server(c);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // both carried out
  xcb_disconnect(c);
  return held;
}

struct BadFile {
  const char* name;
  std::string bytes;
};

// A settings object whose one string is `padBytes` long.
std::string padded(std::size_t padBytes) {
  std::string bytes = R"({"selectedDeviceIDs": ["Wireless Mouse#76:617"], "pad": ")";
  bytes.append(padBytes, 'x');
  bytes.append(R"("})");
  return bytes;
}

TEST_F(TrevloSettingsFile, AnUnreadableFileIsKeptBesideTheNewOneWhenASettingChanges) {
  const std::string display = startXvfb();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  bus = startSessionBus();
  ASSERT_FALSE(bus.empty()) << "dbus-daemon did not start";

  const BadFile files[] = {
      {"stray character", R"({"selectedDeviceIDs": ["Wireless Mouse#76:617"], "isEnabled": true}x)"},
      {"over the size limit", padded(4 * 1024 * 1024)},
  };
  for (const BadFile& file : files) {
    SCOPED_TRACE(file.name);
    fs::remove_all(config().parent_path());
    fs::create_directories(config().parent_path());
    writeFile(config(), file.bytes);
    writeFile(flag(), "");

    // Defaults: mode onDevice, nothing selected, so the launch writes "off"; the hot key turns the
    // switch off, which is written as a setting and decided again ("off" once more); a second
    // press turns it on again.
    Child app({TREVLO_APP_BINARY}, env(display));
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(flagBecomes("off")) << app.errors();
    EXPECT_EQ(readFile(config()), file.bytes) << "the launch alone changes nothing";

    ASSERT_TRUE(waitFor([&] { return hotKeyHeld(display); })) << app.errors();
    Child press({"xdotool", "key", "ctrl+alt+t"}, env(display));
    ASSERT_TRUE(press.waitExit().has_value());
    ASSERT_TRUE(waitFor([&] { return besideConfig().size() == 1; })) << app.errors();
    ASSERT_TRUE(waitFor([&] { return readFile(config()).find("\"isEnabled\": false") != std::string::npos; }))
        << readFile(config());

    app.signal(SIGTERM);
    const auto status = app.waitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << app.errors();

    const std::vector<fs::path> aside = besideConfig();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].filename().string().rfind("Trevlo.conf.unreadable-", 0), 0u) << aside[0];
    EXPECT_TRUE(readFile(aside[0]) == file.bytes) << "the original bytes are kept";

    const std::string errors = app.errors();
    size_t lines = 0;
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);) {
      if (line.find(config().string()) != std::string::npos && line.find(aside[0].string()) != std::string::npos) {
        ++lines;
      }
    }
    EXPECT_EQ(lines, 1u) << errors;
  }
}

// A FIFO where the settings file belongs would block a plain open for ever; the launch completes
// with the defaults (mode onDevice, nothing selected: "off") and quits normally.
TEST_F(TrevloSettingsFile, AFifoAsTheSettingsFileDoesNotHoldUpTheLaunch) {
  ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
  writeFile(flag(), "on");
  Child app({TREVLO_APP_BINARY}, env(""));
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(flagBecomes("off")) << app.errors();
  app.signal(SIGTERM);
  const auto status = app.waitExit();
  ASSERT_TRUE(status.has_value()) << "did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.errors();
  struct stat st {};
  ASSERT_EQ(::lstat(config().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "nothing was written over it";
}

}  // namespace
