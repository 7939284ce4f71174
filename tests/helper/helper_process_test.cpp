// The real trevlo-helper binary against the stand-in service, on a temporary socket and flag file.

#include "child_process.hpp"
#include "vhid_test_service.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using trevlo::testing::child_process;
using trevlo::testing::vhid_test_service;
using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
using lines = std::vector<std::string>;

constexpr auto timeout = 10s;

const std::string connected_line = "trevlo-helper: connected to daemon";
const std::string ready_line = "trevlo-helper: virtual mouse READY";
const std::string down_line = "trevlo-helper: virtual mouse down";
const std::string closed_line = "trevlo-helper: connection closed";

class HelperProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    char path[] = "/tmp/trevlo-helper-test-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    directory_ = path;
    socket_ = (directory_ / "vhid.sock").string();
    flag_ = directory_ / "state";
  }

  void TearDown() override {
    helper_ = nullptr;
    service_ = nullptr;
    std::filesystem::remove_all(directory_);
  }

  void start_helper() {
    helper_ = std::make_unique<child_process>(
        std::vector<std::string>{TREVLO_HELPER_BINARY},
        std::vector<std::string>{"TREVLO_VHID_SOCKET=" + socket_, "TREVLO_STATE_FILE=" + flag_.string()});
  }

  void write_flag(const std::string& content) {
    std::ofstream(flag_, std::ios::binary | std::ios::trunc) << content;
  }

  bool wait_requests(const bytes& payload, size_t count) {
    return service_->wait_for([&](const auto& e) { return vhid_test_service::count_requests(e, payload) >= count; },
                              timeout);
  }

  bool wait_line(const std::string& line, size_t count = 1) {
    return helper_->wait_for([&](const lines& l) {
      return static_cast<size_t>(std::count(l.begin(), l.end(), line)) >= count;
    }, timeout);
  }

  // Requests other than status checks, in the order they arrived.
  std::vector<bytes> commands() {
    std::vector<bytes> result;
    for (const auto& e : service_->events()) {
      if (e.kind == vhid_test_service::event_kind::request && e.payload != vhid_test_service::status_check()) {
        result.push_back(e.payload);
      }
    }
    return result;
  }

  // Stops the helper with `signal`; true when it exited with status 0.
  bool stop_helper(int signal) {
    helper_->send_signal(signal);
    auto status = helper_->wait_exit(timeout);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // Waits until the service has seen `count` connections end (and so read all they carried).
  bool wait_closed(size_t count) {
    return service_->wait_for([&](const auto& e) {
      return vhid_test_service::count_kind(e, vhid_test_service::event_kind::closed) >= count;
    }, timeout);
  }

  std::filesystem::path directory_;
  std::string socket_;
  std::filesystem::path flag_;
  std::unique_ptr<vhid_test_service> service_;
  std::unique_ptr<child_process> helper_;
};

TEST_F(HelperProcessTest, FollowsTheFlagAndLogsEachChange) {
  service_ = std::make_unique<vhid_test_service>(socket_);
  write_flag("on");
  start_helper();

  // On: the device is created, then an empty report goes out about once a second.
  ASSERT_TRUE(wait_requests(vhid_test_service::empty_report(), 2));
  EXPECT_EQ(helper_->lines(), (lines{connected_line, ready_line}));
  auto sent = commands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), vhid_test_service::initialize());
  EXPECT_TRUE(std::all_of(sent.begin() + 1, sent.end(), [](const bytes& b) { return b == vhid_test_service::empty_report(); }));

  // Reports are paced by the once-a-second read, never sent in a burst.
  std::vector<std::chrono::steady_clock::time_point> report_times;
  for (const auto& e : service_->events()) {
    if (e.kind == vhid_test_service::event_kind::request && e.payload == vhid_test_service::empty_report()) {
      report_times.push_back(e.time);
    }
  }
  for (size_t i = 1; i < report_times.size(); ++i) {
    EXPECT_GE(report_times[i] - report_times[i - 1], 500ms);
  }

  // A lost connection forgets the device without a "down" line; it comes back after reconnecting.
  service_->drop_connection();
  ASSERT_TRUE(wait_line(ready_line, 2));
  EXPECT_EQ(helper_->lines(), (lines{connected_line, ready_line, closed_line, connected_line, ready_line}));

  // Off: the device is removed.
  write_flag("off");
  ASSERT_TRUE(wait_line(down_line));
  EXPECT_EQ(vhid_test_service::count_requests(service_->events(), vhid_test_service::terminate()), 1u);

  ASSERT_TRUE(stop_helper(SIGTERM));
  ASSERT_TRUE(wait_closed(2));
  EXPECT_EQ(vhid_test_service::count_requests(service_->events(), vhid_test_service::terminate()), 2u);
  helper_->wait_output_closed();
  EXPECT_EQ(helper_->lines(), (lines{connected_line, ready_line, closed_line, connected_line, ready_line, down_line}));
}

class HelperSignalTest : public HelperProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(HelperSignalTest, SignalSendsTerminateAndExitsZero) {
  service_ = std::make_unique<vhid_test_service>(socket_);
  start_helper();
  ASSERT_TRUE(wait_line(connected_line));

  ASSERT_TRUE(stop_helper(GetParam()));
  ASSERT_TRUE(wait_closed(1));
  EXPECT_EQ(commands(), (std::vector<bytes>{vhid_test_service::terminate()}));
  helper_->wait_output_closed();
  EXPECT_EQ(helper_->lines(), (lines{connected_line}));
}

INSTANTIATE_TEST_SUITE_P(Signals, HelperSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// Its log reader gone (standard output a pipe nobody reads), the helper still does its work and,
// when stopped, still asks for the device to go.
TEST_F(HelperProcessTest, AClosedStandardOutputDoesNotKillIt) {
  service_ = std::make_unique<vhid_test_service>(socket_);
  write_flag("on");

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string binary = TREVLO_HELPER_BINARY;
  std::string socket_variable = "TREVLO_VHID_SOCKET=" + socket_;
  std::string flag_variable = "TREVLO_STATE_FILE=" + flag_.string();
  char* argv[] = {binary.data(), nullptr};
  char* envp[] = {socket_variable.data(), flag_variable.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);

  // Every event logs a line; each of them fails to write.
  EXPECT_TRUE(wait_requests(vhid_test_service::initialize(), 1));
  EXPECT_TRUE(wait_requests(vhid_test_service::empty_report(), 1));
  ::kill(pid, SIGTERM);
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())), 1);
  ::close(pidfd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status)));
  EXPECT_TRUE(wait_closed(1));
  EXPECT_EQ(vhid_test_service::count_requests(service_->events(), vhid_test_service::terminate()), 1u);
}

struct flag_case {
  const char* name;
  // Puts something at the flag path that must not count as "on".
  std::function<void(const std::filesystem::path& flag, const std::filesystem::path& directory)> make;
};

void PrintTo(const flag_case& c, std::ostream* os) {
  *os << c.name;
}

class HelperFlagTest : public HelperProcessTest, public ::testing::WithParamInterface<flag_case> {};

// While the flag path holds something other than a proper "on", nothing is sent; once a proper
// "on" replaces it, the next read creates the device (so the helper never got stuck on it).
TEST_P(HelperFlagTest, OnlyAProperOnCreatesTheDevice) {
  service_ = std::make_unique<vhid_test_service>(socket_);
  GetParam().make(flag_, directory_);
  start_helper();

  // Three polls span at least two seconds of connection, so at least one read happened while
  // connected.
  ASSERT_TRUE(wait_requests(vhid_test_service::status_check(), 3));
  EXPECT_EQ(commands(), std::vector<bytes>{});

  std::filesystem::remove_all(flag_);
  write_flag("on");
  ASSERT_TRUE(wait_requests(vhid_test_service::initialize(), 1));
  ASSERT_TRUE(wait_line(ready_line));
  EXPECT_EQ(helper_->lines(), (lines{connected_line, ready_line}));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, HelperFlagTest,
    ::testing::Values(
        flag_case{"Absent", [](const auto&, const auto&) {}},
        flag_case{"CarriageReturn", [](const auto& flag, const auto&) {
          std::ofstream(flag, std::ios::binary) << "on\r\n";
        }},
        flag_case{"SymbolicLink", [](const auto& flag, const auto& directory) {
          std::ofstream(directory / "elsewhere", std::ios::binary) << "on";
          std::filesystem::create_symlink(directory / "elsewhere", flag);
        }},
        flag_case{"Fifo", [](const auto& flag, const auto&) {
          ASSERT_EQ(::mkfifo(flag.c_str(), 0600), 0);
        }},
        flag_case{"Directory", [](const auto& flag, const auto&) {
          std::filesystem::create_directory(flag);
        }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperProcessTest, OnFollowedByMoreLinesCounts) {
  service_ = std::make_unique<vhid_test_service>(socket_);
  write_flag("on\nsecond line\n");
  start_helper();
  ASSERT_TRUE(wait_requests(vhid_test_service::initialize(), 1));
  ASSERT_TRUE(wait_line(ready_line));
}

TEST_F(HelperProcessTest, WithoutServiceRetriesAboutOnceASecond) {
  auto start = std::chrono::steady_clock::now();
  start_helper();
  ASSERT_TRUE(helper_->wait_for([](const lines& l) { return l.size() >= 3; }, timeout));
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  auto output = helper_->lines();
  for (const auto& line : output) {
    EXPECT_EQ(line, "trevlo-helper: connect_failed (No such file or directory), retrying");
  }
  // One attempt per second at most: a busy retry would print far more.
  EXPECT_LE(static_cast<double>(output.size()), elapsed * 2 + 1);

  ASSERT_TRUE(stop_helper(SIGTERM));
}

// A service that does not run as the superuser is never trusted: the helper connects, refuses,
// retries, and sends it nothing.
TEST_F(HelperProcessTest, ServiceNotRunAsRootIsNeverAccepted) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the service under another user id";
  }
  ASSERT_EQ(::chown(directory_.c_str(), 65534, 65534), 0);
  write_flag("on");

  child_process service({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         VHID_TEST_SERVICE_BINARY, socket_});
  ASSERT_TRUE(service.wait_for([](const lines& l) { return !l.empty(); }, timeout));
  ASSERT_EQ(service.lines().front(), "listening");

  start_helper();
  ASSERT_TRUE(service.wait_for([](const lines& l) {
    return std::count(l.begin(), l.end(), "accepted 2") == 1;
  }, timeout));

  ASSERT_TRUE(stop_helper(SIGTERM));
  helper_->wait_output_closed();
  EXPECT_EQ(helper_->lines(), lines{});

  service.send_signal(SIGTERM);
  service.wait_output_closed();
  for (const auto& line : service.lines()) {
    EXPECT_EQ(line.rfind("request", 0), std::string::npos) << line;
  }
}

} // namespace
