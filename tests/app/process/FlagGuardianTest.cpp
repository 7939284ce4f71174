// The guardian that leaves "off" in the flag file however the real Trevlo binary ends: killed,
// crashed, aborted. The test process is the subreaper of its children's orphans, so a guardian
// that outlives its application becomes the test's child and can be waited for.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <trevlo/flag_write_report.hpp>

#include "ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::readFile;
using testing_support::waitFor;
using testing_support::writeFile;

using Trevlo = testing_support::TrevloProcess;

std::string procField(pid_t pid, const std::string& file) { return readFile("/proc/" + std::to_string(pid) + "/" + file); }

// The processes whose parent is `parent` and whose name is the guardian's.
std::vector<pid_t> guardiansOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = procField(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(trevlo-guardian)") == std::string::npos) continue;
    // After ") S " comes the parent's pid.
    if (std::stoi(stat.substr(close + 4)) == parent) out.push_back(pid);
  }
  return out;
}

// Waits for an orphaned guardian (now the test's child) to end; true if it did.
bool reaped(pid_t guardian, std::chrono::milliseconds timeout = 5s) {
  return waitFor([&] { return ::waitpid(guardian, nullptr, WNOHANG) == guardian; }, timeout);
}

class FlagGuardian : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override {
    char tmpl[] = "/tmp/trevlo-guardian-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "home/.config/Trevlo");
    // Mode "always" with the switch on: the first word of a run is "on".
    writeFile(root / "home/.config/Trevlo/Trevlo.conf", R"({"blockMode": "always"})");
  }
  void TearDown() override {
    fs::remove_all(root);
    // The guardians of copies that ended here, orphaned to the test.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // A headless Trevlo's environment; each `copy` has its own runtime directory (its own lock, as
  // another user's copy has) and all share the flag file.
  std::vector<std::string> env(const std::string& copy = "run") const {
    fs::create_directories(root / copy);
    fs::permissions(root / copy, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> out =
        testing_support::environmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HOME", "XDG_CONFIG_HOME",
                                             "XDG_RUNTIME_DIR", "TREVLO_STATE_FILE"});
    out.push_back("HOME=" + (root / "home").string());
    out.push_back("XDG_RUNTIME_DIR=" + (root / copy).string());
    out.push_back("TREVLO_STATE_FILE=" + flag().string());
    return out;
  }
  fs::path flag() const { return root / "state"; }

  // Starts a copy, waits for its "on" and returns its one guardian.
  pid_t startedWithGuardian(Trevlo& app) {
    EXPECT_TRUE(waitFor([&] { return readFile(flag()) == "on"; })) << app.errors();
    std::vector<pid_t> guardians;
    EXPECT_TRUE(waitFor([&] { return (guardians = guardiansOf(app.pid())).size() == 1; }));
    return guardians.empty() ? -1 : guardians.front();
  }

  fs::path root;
};

// Killed, crashed or aborted: no exit handler of the application runs, and still the flag says
// "off" within a second of its end.
class EndWithoutQuitting : public FlagGuardian, public ::testing::WithParamInterface<int> {};

TEST_P(EndWithoutQuitting, LeavesOffWithinASecond) {
  Trevlo app(env());
  const pid_t guardian = startedWithGuardian(app);
  ASSERT_GT(guardian, 0);
  app.signal(GetParam());
  const auto status = app.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "it took the normal quit path";
  EXPECT_TRUE(waitFor([&] { return readFile(flag()) == "off"; }, 1s)) << readFile(flag());
  ASSERT_TRUE(reaped(guardian));
  EXPECT_NE(app.errors().find("the application ended without quitting"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndWithoutQuitting, ::testing::Values(SIGKILL, SIGSEGV, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Another copy (another user's, sharing the flag file) wrote the same word since: the killed
// copy's guardian sees a file it did not leave that way and writes nothing.
TEST_F(FlagGuardian, NeverOverwritesAWordWrittenSince) {
  Trevlo first(env("run-a"));
  const pid_t guardian = startedWithGuardian(first);
  ASSERT_GT(guardian, 0);
  writeFile(flag(), "off");
  Trevlo second(env("run-b"));
  ASSERT_TRUE(waitFor([&] { return readFile(flag()) == "on"; })) << second.errors();

  first.signal(SIGKILL);
  ASSERT_TRUE(first.waitExit().has_value());
  ASSERT_TRUE(reaped(guardian));
  EXPECT_EQ(readFile(flag()), "on");
  EXPECT_EQ(first.errors().find("ended without quitting"), std::string::npos);
  second.signal(SIGTERM);
  ASSERT_TRUE(second.waitExit().has_value());
  EXPECT_EQ(readFile(flag()), "off");
}

// A normal quit says goodbye: the guardian ends with the application and writes nothing later,
// so the next copy's "on" stands.
TEST_F(FlagGuardian, EndsWithANormalQuit) {
  Trevlo first(env());
  const pid_t guardian = startedWithGuardian(first);
  ASSERT_GT(guardian, 0);
  first.signal(SIGTERM);
  const auto status = first.waitExit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << first.errors();
  EXPECT_EQ(readFile(flag()), "off");
  ASSERT_TRUE(reaped(guardian));
  EXPECT_EQ(first.errors().find("ended without quitting"), std::string::npos);

  Trevlo second(env());
  EXPECT_TRUE(waitFor([&] { return readFile(flag()) == "on"; })) << second.errors();
}

// The guardian keeps only standard input, output, error and its socket: the instance lock, the
// display and the rest stay with the application. A start that only hands a command to the
// running copy forks no guardian (it would become the test's orphan).
TEST_F(FlagGuardian, HoldsNothingOfTheApplicationAndCommandStartsHaveNone) {
  Trevlo app(env());
  const pid_t guardian = startedWithGuardian(app);
  ASSERT_GT(guardian, 0);
  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(guardian) + "/fd"))
    fds.insert(entry.path().filename());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(guardian) + "/fd/3").string().rfind("socket:", 0), 0u);

  const std::vector<pid_t> orphansBefore = guardiansOf(::getpid());
  for (const std::string option : {"--toggle", "--settings", "--toggle"}) {
    Trevlo command(env(), {option});
    const auto status = command.waitExit();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << command.errors();
  }
  EXPECT_EQ(guardiansOf(::getpid()), orphansBefore);
}

// Stopping the application's unit or scope sends SIGTERM (and a terminal SIGINT, SIGHUP) to every
// process in it: the guardian stays, and still leaves "off" when the application is then killed.
TEST_F(FlagGuardian, OutlivesWhatStopsTheWholeGroup) {
  Trevlo app(env());
  const pid_t guardian = startedWithGuardian(app);
  ASSERT_GT(guardian, 0);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ASSERT_EQ(::kill(guardian, signal), 0);
  app.signal(SIGKILL);
  ASSERT_TRUE(app.waitExit().has_value());
  EXPECT_TRUE(waitFor([&] { return readFile(flag()) == "off"; }, 1s)) << readFile(flag());
  ASSERT_TRUE(reaped(guardian));
}

// The seat daemon (root) hears the same reports on the socket beside the flag file: each write with
// the file's identity, a goodbye at a normal quit, and nothing but the connection's end when the
// application and its guardian are killed together.
class SeatDaemonStandIn {
 public:
  explicit SeatDaemonStandIn(const fs::path& path) {
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
  }
  ~SeatDaemonStandIn() {
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }
  // The next report, or nullopt at the connection's end (or after 10 s of silence).
  std::optional<trevlo::flag_file::write_report> next() {
    if (connection_ < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return std::nullopt;
      connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    pollfd p{connection_, POLLIN, 0};
    trevlo::flag_file::write_report report;
    if (::poll(&p, 1, 10000) != 1 || ::recv(connection_, &report, sizeof report, 0) != sizeof report) return std::nullopt;
    return report;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
};

TEST_F(FlagGuardian, TheSeatDaemonHearsEachWriteAndTheEnd) {
  struct stat st {};
  {
    SeatDaemonStandIn daemon(root / "writers");
    Trevlo app(env());
    const auto on = daemon.next();
    ASSERT_TRUE(on.has_value()) << app.errors();
    EXPECT_EQ(on->kind, trevlo::flag_file::write_report::written);
    EXPECT_EQ(on->on, 1);
    ASSERT_EQ(::stat(flag().c_str(), &st), 0);
    EXPECT_TRUE(trevlo::flag_file::same_file(*on, st));

    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitExit().has_value());
    const auto off = daemon.next();
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->on, 0);
    const auto bye = daemon.next();
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->kind, trevlo::flag_file::write_report::goodbye);
    EXPECT_FALSE(daemon.next().has_value());
  }
  fs::remove(root / "writers");

  SeatDaemonStandIn daemon(root / "writers");
  Trevlo app(env());
  const pid_t guardian = startedWithGuardian(app);
  ASSERT_GT(guardian, 0);
  ASSERT_TRUE(daemon.next().has_value());
  // The whole cgroup at once.
  ::kill(guardian, SIGKILL);
  app.signal(SIGKILL);
  ASSERT_TRUE(app.waitExit().has_value());
  EXPECT_FALSE(daemon.next().has_value()) << "no goodbye, only the end";
  ASSERT_TRUE(reaped(guardian));
}

}  // namespace
