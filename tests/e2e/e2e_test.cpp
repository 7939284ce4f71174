// The three programs together, as a user runs them: the application in mode "always" writes "on",
// the helper reads it and asks the service, the service creates its (simulated) virtual mouse; a
// SIGTERM to the application leaves "off" and the mouse goes; a SIGTERM to the helper removes the
// mouse and ends the helper with status 0.

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using namespace service_test;

#ifndef TREVLO_E2E_MISSING

// A program started with its own environment; its standard output and error are collected line by
// line into `log`.
class process final {
public:
  // Spawns `path` with exactly `env` as its environment, so nothing from the test runner's
  // environment reaches the child except what the caller listed. Standard output and standard
  // error share one pipe, so their lines arrive interleaved in the order they were written. If
  // pipe2 fails, the constructor returns with pid_ still -1 and no reader thread, so started() is
  // false and the destructor has nothing to join.
  process(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    // The original pipe ends close at exec, while the dup2 copies on 1 and 2 do not carry
    // close-on-exec, so the child keeps the write end only as its output.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    std::vector<std::string> argv_strings{path};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) {
      argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    // Copied so data() gives mutable char pointers; argv and envp borrow from these strings, which
    // must stay alive until posix_spawn returns.
    std::vector<std::string> env_strings = env;
    std::vector<char*> envp;
    for (auto& s : env_strings) {
      envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    // A failed spawn leaves pid_ at -1, so started() and running() are false; the reader below
    // still starts and ends at once on end of file.
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    // End of file comes only when every holder of the write end has closed it. The parent closed
    // its copy just above, so the loop ends when the child, and any descendant that inherited
    // descriptor 1 or 2, is gone.
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        auto n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        pending.append(buffer, size_t(n));
        // Splits off each complete line and keeps the rest. For example, reading "ab\ncd" logs
        // "ab" and keeps "cd" pending until its newline arrives or the pipe ends.
        for (auto pos = pending.find('\n'); pos != std::string::npos; pos = pending.find('\n')) {
          log.add(pending.substr(0, pos));
          pending.erase(0, pos + 1);
        }
      }
      // A last line without a trailing newline is still logged once the pipe ends.
      if (!pending.empty()) {
        log.add(pending);
      }
      ::close(fd);
    });
  }

  // The child is killed and reaped before the join, because the reader ends only when the child's
  // end of the pipe closes.
  ~process() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    if (reader_.joinable()) {
      reader_.join();
    }
  }

  bool started() const { return pid_ > 0; }
  // status_ is set only by wait_exit, so a child that has died but was never waited for still
  // counts as running.
  bool running() const { return pid_ > 0 && !status_; }
  void signal(int number) { ::kill(pid_, number); }

  // The wait status once the process has ended; nothing if it is still running after `patience`.
  std::optional<int> wait_exit() {
    eventually([&] {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the child runs. Only a return equal to pid_ records
      // the status, and once it is set, later calls return it unchanged.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      }
      return status_.has_value();
    });
    return status_;
  }

  line_log log;

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
};

// Returns the bytes exactly as stored, with no trimming, so "on\n" would not compare equal to
// "on". A file that is missing or not yet written reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string dump(const process& p) {
  std::string out;
  for (const auto& line : p.log.lines()) {
    out += "  | " + line + "\n";
  }
  return out;
}

TEST(EndToEndTest, AppHelperAndServiceMuteAndUnmuteTogether) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the helper trusts only a service run by root";
  }
  temp_dir dir;
  auto home = dir.path() / "home";
  auto config = home / ".config";
  auto runtime = dir.path() / "xdg-runtime";
  auto run = dir.path() / "run";
  std::filesystem::create_directories(config / "Trevlo");
  std::filesystem::create_directories(runtime);
  // Sets the mode to exactly 0700, owner only.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(run);
  std::ofstream(config / "Trevlo" / "Trevlo.conf") << R"({"blockMode":"always","isEnabled":true})";
  auto state = run / "state";
  auto socket = run / "rootonly" / "vhid.sock";

  // Each of the three programs gets only these variables, so all of them agree on the flag file
  // and socket path and none touches the real home. The offscreen platform lets the application
  // start without a display.
  std::vector<std::string> env{
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + config.string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "QT_QPA_PLATFORM=offscreen",
      "TREVLO_STATE_FILE=" + state.string(),
      "TREVLO_VHID_SOCKET=" + socket.string(),
  };
  // Sanitizer settings are passed on only when the test runner itself has them.
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) {
      env.push_back(std::string(pass) + "=" + v);
    }
  }

  // Start order matters: the helper needs a listening service, and the application's flag needs a
  // connected helper to act on it.
  process service(TREVLO_SERVICE, {"--simulate"}, env);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.log.wait_containing("listening on " + socket.string())) << dump(service);

  process helper(TREVLO_HELPER, {}, env);
  ASSERT_TRUE(helper.started());
  ASSERT_TRUE(helper.log.wait_containing("trevlo-helper: connected to daemon")) << dump(helper);

  // The application decides "on" and writes it; the helper reads it and the service makes the mouse.
  auto since = [t0 = std::chrono::steady_clock::now()]() mutable {
    // Returns the milliseconds since the previous call, or since creation, and restarts the clock,
    // so each printed figure covers one stage only.
    auto now = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count();
    t0 = now;
    return ms;
  };
  auto app = std::make_unique<process>(TREVLO_APP, std::vector<std::string>{}, env);
  ASSERT_TRUE(app->started());
  EXPECT_TRUE(eventually([&] { return read_file(state) == "on"; })) << "flag file: " << read_file(state) << "\n" << dump(*app);
  std::printf("[ measured ] application start to \"on\" in the flag file: %lld ms\n", static_cast<long long>(since()));
  EXPECT_TRUE(service.log.wait_containing("(simulated): virtual mouse created")) << dump(service);
  std::printf("[ measured ] \"on\" to the virtual mouse created: %lld ms\n", static_cast<long long>(since()));
  EXPECT_TRUE(helper.log.wait_containing("trevlo-helper: virtual mouse READY")) << dump(helper);

  // A normal end of the application: "off", and the mouse goes.
  app->signal(SIGTERM);
  // WIFEXITED on the next lines checks that the application ended through its own exit rather than
  // being killed by SIGTERM, which is the path on which it leaves "off".
  auto app_status = app->wait_exit();
  ASSERT_TRUE(app_status) << "the application did not end on SIGTERM\n" << dump(*app);
  EXPECT_TRUE(WIFEXITED(*app_status)) << "the application died of signal " << WTERMSIG(*app_status) << "\n" << dump(*app);
  // "off" must already be in the file by the time the application has exited.
  EXPECT_EQ(read_file(state), "off");
  EXPECT_TRUE(service.log.wait_containing("(simulated): virtual mouse removed")) << dump(service);
  std::printf("[ measured ] SIGTERM to the application to the virtual mouse removed: %lld ms\n", static_cast<long long>(since()));
  EXPECT_TRUE(helper.log.wait_containing("trevlo-helper: virtual mouse down")) << dump(helper);

  // The helper alone: with the flag on again it brings the mouse back; its SIGTERM removes it.
  std::ofstream(state, std::ios::trunc) << "on";
  // A count of 2 is needed because the first "created" line from the earlier stage is still in the
  // log.
  EXPECT_TRUE(service.log.wait_containing("(simulated): virtual mouse created", 2)) << dump(service);
  // Restarts the clock so the next figure covers the helper's shutdown alone.
  since();
  helper.signal(SIGTERM);
  auto helper_status = helper.wait_exit();
  ASSERT_TRUE(helper_status) << "the helper did not end on SIGTERM\n" << dump(helper);
  EXPECT_TRUE(WIFEXITED(*helper_status) && WEXITSTATUS(*helper_status) == 0) << "wait status " << *helper_status << "\n" << dump(helper);
  EXPECT_TRUE(service.log.wait_containing("(simulated): virtual mouse removed", 2)) << dump(service);
  std::printf("[ measured ] SIGTERM to the helper to its exit and the virtual mouse removed: %lld ms\n", static_cast<long long>(since()));

  // The service is stopped last, after its clients. A clean exit removes its socket, which is what
  // the check below relies on.
  service.signal(SIGTERM);
  auto service_status = service.wait_exit();
  ASSERT_TRUE(service_status);
  EXPECT_TRUE(WIFEXITED(*service_status) && WEXITSTATUS(*service_status) == 0) << dump(service);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

#else

// Stands in when the build lacks one of the three programs; TREVLO_E2E_MISSING names what is
// absent.
TEST(EndToEndTest, AppHelperAndServiceMuteAndUnmuteTogether) {
  GTEST_SKIP() << "not part of this build: " << TREVLO_E2E_MISSING
               << "; the end-to-end test needs the application, trevlo-helper and trevlo-vhid-service";
}

#endif

} // namespace
