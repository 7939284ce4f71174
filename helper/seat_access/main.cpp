// trevlo-seat-access: lets the user at the machine write the mute flag file.
//
// Follows logind's seat0 through sd-login's monitor descriptor and, each time something there
// changes, gives the user of the active session one ACL entry on the flag file (and takes it from
// whoever had it). A change of the active session first sets the flag to "off". It sleeps in
// poll() between logind's events and the stop signals; nothing runs on a timer.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "mute_flag.hpp"
#include "seat_access.hpp"

namespace {

using namespace trevlo::seat_access;

constexpr const char* seat = "seat0";

void log_line(const std::string& line) {
  std::printf("trevlo-seat-access: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string take(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

std::optional<active_session> read_active_session() {
  char* id = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active(seat, &id, &uid) < 0 || id == nullptr) {
    std::free(id);
    return std::nullopt;
  }
  active_session session;
  session.id = take(id);
  session.uid = uid;
  char* text = nullptr;
  if (sd_session_get_class(session.id.c_str(), &text) >= 0) session.session_class = take(text);
  text = nullptr;
  if (sd_session_get_state(session.id.c_str(), &text) >= 0) session.state = take(text);
  return session;
}

class seat_follower {
public:
  explicit seat_follower(std::filesystem::path path) : path_(std::move(path)) {}

  // Brings the flag file's grant in line with seat0 as it is now.
  void apply() {
    std::error_code error;
    const int fd = open_flag_file(path_, error);
    if (fd < 0) {
      report("cannot prepare " + path_.string() + ": " + error.message());
      return;
    }
    const auto granted = granted_users(fd, error);
    if (error) {
      report("cannot read the access list of " + path_.string() + ": " + error.message());
      ::close(fd);
      return;
    }
    const auto active = read_active_session();
    const decision what = decide(active, previous_session_, granted);
    const std::string session_id = active ? active->id : std::string();
    const bool changed = what.write_off || !previous_session_ || previous_grantee_ != what.grantee;

    if (what.write_off) {
      write_off(fd, error);
      if (error) report("cannot write off into " + path_.string() + ": " + error.message());
    }
    if (changed) {
      grant(fd, what.grantee, error);
      if (error) {
        report("cannot set the access list of " + path_.string() + ": " + error.message());
        // The handover is unfinished: the next event compares the file's grants afresh.
        ::close(fd);
        previous_session_.reset();
        return;
      } else if (what.grantee) {
        log_line("user " + std::to_string(*what.grantee) + " (session " + session_id + " on " + seat + ") may write " +
                 path_.string());
      } else {
        log_line(std::string("no user may write ") + path_.string() +
                 (active ? " (session " + session_id + " on " + seat + ": class " + active->session_class + ", " +
                                   active->state + ")"
                         : std::string(" (no active session on ") + seat + ")"));
      }
    }
    ::close(fd);
    previous_session_ = session_id;
    previous_grantee_ = what.grantee;
    last_report_.clear();
  }

private:
  // The same failure at every event is logged once.
  void report(const std::string& line) {
    if (line == last_report_) return;
    last_report_ = line;
    log_line(line);
  }

  std::filesystem::path path_;
  std::optional<std::string> previous_session_;
  std::optional<uid_t> previous_grantee_;
  std::string last_report_;
};

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return EXIT_FAILURE;
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
  if (signals < 0) {
    log_line(std::string("signalfd: ") + std::strerror(errno));
    return EXIT_FAILURE;
  }

  // The seats (which session is active) and the sessions (their class and state). Each is one
  // descriptor that becomes readable when logind rewrites its state files.
  sd_login_monitor* monitors[2] = {nullptr, nullptr};
  const char* categories[2] = {"seat", "session"};
  for (int i = 0; i < 2; ++i) {
    if (const int r = sd_login_monitor_new(categories[i], &monitors[i]); r < 0) {
      log_line(std::string("cannot follow logind's ") + categories[i] + "s: " + std::strerror(-r));
      return EXIT_FAILURE;
    }
  }

  seat_follower follower(trevlo::helper::state_file_path());
  follower.apply();

  for (;;) {
    pollfd fds[3] = {{signals, POLLIN, 0}};
    for (int i = 0; i < 2; ++i) {
      fds[i + 1] = {sd_login_monitor_get_fd(monitors[i]), static_cast<short>(sd_login_monitor_get_events(monitors[i])), 0};
    }
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      log_line(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) break;
    bool changed = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i + 1].revents == 0) continue;
      sd_login_monitor_flush(monitors[i]);
      changed = true;
    }
    if (changed) follower.apply();
  }
  for (auto* monitor : monitors) sd_login_monitor_unref(monitor);
  ::close(signals);
  return EXIT_SUCCESS;
}
