// Runs the real Trevlo binary headless: no display, a temporary HOME, flag file and runtime
// directory, and watches what it leaves in the flag file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::readFile;
using testing_support::waitFor;
using testing_support::writeFile;

using Trevlo = testing_support::TrevloProcess;

class TrevloApp : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trevlo-app-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "home/.config/Trevlo");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Mode "always" with the switch on: the first word of a run is "on".
    writeFile(root / "home/.config/Trevlo/Trevlo.conf", R"({"blockMode": "always"})");
  }
  void TearDown() override { fs::remove_all(root); }

  // The caller's environment without any display, plus the test's paths; `runtimeDir` "-" leaves
  // XDG_RUNTIME_DIR unset.
  std::vector<std::string> env(const std::string& runtimeDir = "") const {
    std::vector<std::string> out =
        testing_support::environmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HOME", "XDG_CONFIG_HOME",
                                             "XDG_RUNTIME_DIR", "TREVLO_STATE_FILE"});
    out.push_back("HOME=" + (root / "home").string());
    if (runtimeDir != "-") out.push_back("XDG_RUNTIME_DIR=" + (runtimeDir.empty() ? (root / "run").string() : runtimeDir));
    out.push_back("TREVLO_STATE_FILE=" + flag().string());
    return out;
  }

  fs::path flag() const { return root / "state"; }
  bool flagBecomes(const std::string& word) {
    return waitFor([&] { return readFile(flag()) == word; });
  }

  fs::path root;
};

class QuitSignal : public TrevloApp, public ::testing::WithParamInterface<int> {};

TEST_P(QuitSignal, TakesTheNormalQuitPathAndLeavesOff) {
  Trevlo app(env());
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(flagBecomes("on")) << app.errors();
  app.signal(GetParam());
  const auto status = app.waitExit();
  ASSERT_TRUE(status.has_value()) << "did not quit";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << app.errors();
  EXPECT_EQ(readFile(flag()), "off");
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// The signals set to "ignore" in /proc/<pid>/status (SigIgn) and caught (SigCgt) include `sig`.
bool signalMask(pid_t pid, const std::string& field, int sig) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

int runToEnd(const std::vector<std::string>& env, const std::string& option, std::string* output = nullptr);

// `nohup Trevlo &` starts it with SIGHUP ignored: it stays ignored and the terminal's hang-up
// leaves Trevlo running; the signals it was not told to ignore still quit it.
TEST_F(TrevloApp, SignalIgnoredAtStartStaysIgnored) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  Trevlo app(env());
  ::sigaction(SIGHUP, &before, nullptr);
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(flagBecomes("on")) << app.errors();
  EXPECT_TRUE(signalMask(app.pid(), "SigIgn", SIGHUP));
  EXPECT_FALSE(signalMask(app.pid(), "SigCgt", SIGHUP));
  EXPECT_TRUE(signalMask(app.pid(), "SigCgt", SIGTERM));

  app.signal(SIGHUP);
  // Two commands answered after the hang-up: the copy is still there.
  EXPECT_EQ(runToEnd(env(), "--toggle"), 0);
  EXPECT_TRUE(flagBecomes("off"));
  EXPECT_EQ(runToEnd(env(), "--toggle"), 0);
  EXPECT_TRUE(flagBecomes("on"));

  app.signal(SIGTERM);
  const auto status = app.waitExit();
  ASSERT_TRUE(status.has_value()) << "did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.errors();
  EXPECT_EQ(readFile(flag()), "off");
}

TEST_F(TrevloApp, SecondCopyExitsAtOnceWithoutTouchingTheFlag) {
  Trevlo first(env());
  ASSERT_TRUE(flagBecomes("on")) << first.errors();
  writeFile(flag(), "mark");

  Trevlo second(env());
  const auto status = second.waitExit();
  ASSERT_TRUE(status.has_value()) << "the second copy kept running";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string errors = second.errors();
  EXPECT_NE(errors.find("already running"), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(readFile(flag()), "mark");

  // A copy that dies without quitting frees the lock: the next start runs and writes its word.
  first.signal(SIGKILL);
  ASSERT_TRUE(first.waitExit().has_value());
  EXPECT_EQ(readFile(flag()), "mark") << "another word written since the killed copy's is never overwritten";
  Trevlo third(env());
  ASSERT_TRUE(flagBecomes("on")) << third.errors();
  third.signal(SIGTERM);
  ASSERT_TRUE(third.waitExit().has_value());
  EXPECT_EQ(readFile(flag()), "off");
}

// Without XDG_RUNTIME_DIR the lock lives in /tmp/trevlo-<uid>, private to the user; a runtime
// directory that does not exist yet is created, so every copy uses the same lock.
TEST_F(TrevloApp, LockDirectoryWhenTheRuntimeDirectoryIsUnsetOrMissing) {
  const std::string missing = (root / "run-not-yet").string();
  for (const auto& [runtimeDir, lockDir] :
       {std::pair<std::string, fs::path>{"-", "/tmp/trevlo-" + std::to_string(::getuid())}, {missing, missing}}) {
    SCOPED_TRACE(runtimeDir);
    fs::remove(flag());
    Trevlo first(env(runtimeDir));
    ASSERT_TRUE(flagBecomes("on")) << first.errors();
    struct stat st {};
    ASSERT_EQ(::lstat(lockDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(lockDir / "trevlo.lock"));

    Trevlo second(env(runtimeDir));
    const auto status = second.waitExit();
    ASSERT_TRUE(status.has_value()) << "the second copy kept running";
    EXPECT_NE(second.errors().find("already running"), std::string::npos);
    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitExit().has_value());
  }
}

TEST_F(TrevloApp, OnDeviceWithNothingSelectedWritesOffAtLaunch) {
  writeFile(root / "home/.config/Trevlo/Trevlo.conf", R"({"blockMode": "onDevice", "isEnabled": true})");
  writeFile(flag(), "on");
  Trevlo app(env());
  ASSERT_TRUE(flagBecomes("off")) << app.errors();
  app.signal(SIGTERM);
  const auto status = app.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.errors();
}

// Runs `Trevlo <option>` to its end and returns its exit status (-1 if it did not end normally).
int runToEnd(const std::vector<std::string>& env, const std::string& option, std::string* output) {
  Trevlo client(env, {option});
  const auto status = client.waitExit();
  if (output) *output = client.errors();
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The running copy takes --toggle (what the hot key does) and --quit from a second start.
TEST_F(TrevloApp, ToggleAndQuitReachTheRunningCopy) {
  Trevlo app(env());
  ASSERT_TRUE(flagBecomes("on")) << app.errors();

  std::string output;
  EXPECT_EQ(runToEnd(env(), "--toggle", &output), 0) << output;
  EXPECT_TRUE(output.empty()) << output;
  EXPECT_TRUE(flagBecomes("off"));
  EXPECT_EQ(runToEnd(env(), "--toggle"), 0);
  EXPECT_TRUE(flagBecomes("on"));

  EXPECT_EQ(runToEnd(env(), "--quit", &output), 0) << output;
  const auto status = app.waitExit();
  ASSERT_TRUE(status.has_value()) << "--quit did not end the running copy";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.errors();
  EXPECT_EQ(readFile(flag()), "off");
}

// Nothing to reach: one line and status 1, and nothing is started or written.
TEST_F(TrevloApp, ToggleAndQuitWithoutARunningCopyFail) {
  for (const std::string option : {"--toggle", "--quit"}) {
    SCOPED_TRACE(option);
    std::string output;
    EXPECT_EQ(runToEnd(env(), option, &output), 1);
    EXPECT_EQ(output, "trevlo: Trevlo is not running\n");
    EXPECT_FALSE(fs::exists(flag()));
  }
}

TEST_F(TrevloApp, HelpListsTheOptionsAndAnUnknownOptionIsAUsageError) {
  std::string output;
  EXPECT_EQ(runToEnd(env(), "--help", &output), 0);
  for (const char* option : {"--settings", "--toggle", "--quit"}) EXPECT_NE(output.find(option), std::string::npos) << option;
  EXPECT_EQ(runToEnd(env(), "--tggle", &output), 2);
  EXPECT_NE(output.find("unknown option '--tggle'"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(flag()));
}

}  // namespace
