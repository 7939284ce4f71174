// trevlo-seat-access: lets the user at the machine write the mute flag file.
//
// Follows logind's seat0 through sd-login's monitor descriptors and the flag file's directory
// through inotify. Whenever either changes, the file is brought in line with seat0: the user of the
// active session holds its one ACL entry; a handover to anyone else puts a new file with "off"
// in its place (seat_access.hpp). A file that is changed behind its back (its access list, its
// mode, or the file itself removed or made anew) is put right at once.
//
// It also listens on a socket beside the flag file, where each running Trevlo reports its writes.
// When such a connection ends without a goodbye (the application and its guardian were killed
// together, by a SIGKILL to their whole cgroup or the out-of-memory killer) and the file still holds
// that application's "on", this daemon writes "off".
//
// It sleeps in poll() between these events and its signals: SIGTERM and SIGINT stop it (every grant
// revoked and "off" in the file), SIGHUP makes it look again. Nothing runs on a timer.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <trevlo/activity_file.hpp>

#include "mute_flag.hpp"
#include "seat_access.hpp"

namespace {

using namespace trevlo::seat_access;

constexpr const char* seat = "seat0";
// Connections kept at once, in all and per user: a user cannot crowd out the others' reports.
constexpr size_t max_writers = 64;
constexpr size_t max_writers_per_user = 4;

void log_line(const std::string& line) {
  std::printf("trevlo-seat-access: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string errno_text(int error) { return std::strerror(error); }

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

class seat_keeper {
public:
  explicit seat_keeper(std::filesystem::path path)
      : path_(std::move(path)),
        directory_(path_.parent_path()),
        socket_path_(trevlo::flag_file::reports_socket(path_)),
        activity_path_(directory_ / std::filesystem::path(trevlo::activity_file::linux_path).filename()) {}

  ~seat_keeper() {
    for (const auto& [fd, writer] : writers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    if (inotify_ >= 0) ::close(inotify_);
  }

  // Brings the flag file in line with seat0 as it is now.
  void apply() {
    watch_directory();
    listen_for_writers();
    const auto active = read_active_session();
    const std::optional<uid_t> grantee = grantee_of(active);
    std::error_code error;
    file_state file;
    const int fd = inspect(path_, file, error);
    if (error) {
      report("cannot open " + path_.string() + ": " + error.message());
      return;
    }
    keep_readers(grantee);
    const action what = decide(file, grantee, last_);
    const std::string session_id = active ? active->id : std::string();
    if (what == action::keep) {
      if (fd >= 0) ::close(fd);
      if (last_ && grantee && session_id != session_) {
        log_line("session " + session_id + " on " + seat + " is user " + std::to_string(*grantee) +
                 "'s too; the flag keeps that user's word");
      }
      last_ = handed{grantee};
      grantee_ = grantee;
      session_ = session_id;
      return;
    }
    if (what == action::regrant) {
      regrant(fd, grantee, error);
    } else {
      replace(path_, grantee, fd, error);
    }
    if (fd >= 0) ::close(fd);
    if (error) {
      report("cannot " + std::string(what == action::regrant ? "set the access list of " : "replace ") + path_.string() +
             ": " + error.message());
      // Unfinished: the next event compares the file afresh, as at start.
      last_.reset();
      return;
    }
    const std::string whom = grantee ? "user " + std::to_string(*grantee) : std::string("no user");
    const std::string where =
        active ? " (session " + session_id + " on " + seat + ": class " + active->session_class + ", " + active->state + ")"
               : std::string(" (no active session on ") + seat + ")";
    if (what == action::regrant) {
      log_line("the access list of " + path_.string() + " was changed; " + whom + " may write it again" + where);
    } else {
      log_line(whom + " may write " + path_.string() + ", which says off" + where);
    }
    last_ = handed{grantee};
    grantee_ = grantee;
    session_ = session_id;
    last_report_.clear();
  }

  // On leaving: nobody keeps a grant, nobody's descriptor reaches the file, the flag says "off".
  void revoke_all() {
    keep_readers(std::nullopt);
    std::error_code error;
    file_state file;
    const int fd = inspect(path_, file, error);
    replace(path_, std::nullopt, fd, error);
    if (fd >= 0) ::close(fd);
    if (error) {
      log_line("cannot revoke the grants on " + path_.string() + ": " + error.message());
    } else {
      log_line("stopping: no user may write " + path_.string() + ", which says off");
    }
    if (listener_ >= 0) ::unlink(socket_path_.c_str());
  }

  // The descriptors to wait on besides the signals and logind's, with what each is.
  void add_descriptors(std::vector<pollfd>& fds) const {
    if (inotify_ >= 0) fds.push_back({inotify_, POLLIN, 0});
    if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
    for (const auto& [fd, writer] : writers_) fds.push_back({fd, POLLIN, 0});
  }

  // Handles whatever of add_descriptors' descriptors is ready; true when the flag file's directory
  // changed.
  bool handle(const pollfd& ready) {
    if (ready.revents == 0) return false;
    if (ready.fd == inotify_) return read_directory_events();
    if (ready.fd == listener_) {
      accept_writers();
      return false;
    }
    read_writer(ready.fd);
    return false;
  }

private:
  // The activity file's reader follows the seat too: the directory's default entry first, then the
  // file there now (one renamed into place in between is seen by the directory's watch).
  void keep_readers(std::optional<uid_t> reader) {
    const std::vector<uid_t> expected = reader ? std::vector<uid_t>{*reader} : std::vector<uid_t>{};
    std::error_code error;
    if (default_readers(directory_, error) != expected || error) set_default_reader(directory_, reader, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      report("cannot set the default access list of " + directory_.string() + ": " + error.message());
    }
    const int fd = ::open(activity_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        granted_users(fd, error) != expected) {
      set_reader(fd, reader, error);
      if (error) report("cannot set the access list of " + activity_path_.string() + ": " + error.message());
    }
    ::close(fd);
  }

  struct writer {
    uid_t uid = 0;
    bool member = false;  // in the flag directory's group when it connected
    std::optional<write_report> last;
  };

  void report(const std::string& line) {
    // The same failure at every event is logged once.
    if (line == last_report_) return;
    last_report_ = line;
    log_line(line);
  }

  void watch_directory() {
    if (inotify_ < 0) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0 || watching_) return;
    // The file is replaced, removed and made anew: its name in the directory is what is followed.
    watching_ = ::inotify_add_watch(inotify_, directory_.c_str(),
                                    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR) >= 0;
    if (!watching_) report("cannot watch " + directory_.string() + ": " + errno_text(errno));
  }

  bool read_directory_events() {
    const std::string name = path_.filename().string();
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool ours = false;
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) ours = true;
        if (event->mask & IN_IGNORED) watching_ = false;  // the directory went: watched again on the next look
        if (event->len > 0 && (name == event->name || activity_path_.filename() == event->name)) ours = true;
        // A new name in the directory may be a second name for the flag file (a hard link does not
        // tell the directory that the file changed).
        if (event->mask & IN_CREATE) ours = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return ours;
  }

  void listen_for_writers() {
    if (listener_ >= 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path_.string().size() >= sizeof address.sun_path) return;
    std::strcpy(address.sun_path, socket_path_.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      report("no socket for the writers' reports: " + errno_text(errno));
      return;
    }
    // Anything at the name (a socket of an earlier run, something planted) is replaced. Every user
    // may connect; who they are decides what their reports count for.
    ::unlink(socket_path_.c_str());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    std::error_code error;
    if (bound) open_to_all(socket_path_, error);
    // (A file system without access lists knows no default entries either: the mode does.)
    if (error == std::errc::operation_not_supported && ::chmod(socket_path_.c_str(), 0666) == 0) error.clear();
    if (!bound || error || ::listen(fd, 16) != 0) {
      report("cannot listen on " + socket_path_.string() + ": " + errno_text(errno));
      ::close(fd);
      return;
    }
    struct stat st {};
    group_ = ::stat(directory_.c_str(), &st) == 0 ? std::optional<gid_t>(st.st_gid) : std::nullopt;
    listener_ = fd;
  }

  void accept_writers() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        ::close(fd);
        continue;
      }
      const size_t of_user = static_cast<size_t>(std::count_if(
          writers_.begin(), writers_.end(), [&](const auto& entry) { return entry.second.uid == peer.uid; }));
      if (writers_.size() >= max_writers || of_user >= max_writers_per_user) {
        ::close(fd);
        continue;
      }
      writers_[fd] = writer{peer.uid, in_group(fd, peer.gid), std::nullopt};
    }
  }

  bool in_group(int fd, gid_t primary) const {
    if (!group_) return false;
    if (primary == *group_) return true;
    std::vector<gid_t> groups(32);
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
      // ERANGE tells how much room the list needs (at most NGROUPS_MAX entries).
      if (errno != ERANGE || size / sizeof(gid_t) > NGROUPS_MAX) return false;
      groups.resize(size / sizeof(gid_t));
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) return false;
    }
    groups.resize(size / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), *group_) != groups.end();
  }

  void read_writer(int fd) {
    auto it = writers_.find(fd);
    if (it == writers_.end()) return;
    for (;;) {
      write_report message;
      const ssize_t n = ::recv(fd, &message, sizeof message, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) break;  // end of file (or an error): the writer is gone
      if (n != sizeof message) continue;
      if (message.kind == write_report::goodbye) {
        it->second.last.reset();
      } else if (message.kind == write_report::written) {
        it->second.last = message;
      }
    }
    const writer gone = it->second;
    writers_.erase(it);
    ::close(fd);
    writer_gone(gone);
  }

  void writer_gone(const writer& gone) {
    if (!gone.last || !gone.last->on) return;
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    const bool may_write = gone.member || (grantee_ && *grantee_ == gone.uid);
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && leave_off_for(gone.last, may_write, st)) {
      std::error_code error;
      write_off(fd, error);
      if (error) {
        log_line("cannot write off into " + path_.string() + ": " + error.message());
      } else {
        log_line("the application of user " + std::to_string(gone.uid) + " ended without quitting; " + path_.string() +
                 " says off again");
      }
    }
    ::close(fd);
  }

  std::filesystem::path path_;
  std::filesystem::path directory_;
  std::filesystem::path socket_path_;
  std::filesystem::path activity_path_;
  std::optional<handed> last_;
  std::optional<uid_t> grantee_;
  std::string session_;
  std::string last_report_;
  int inotify_ = -1;
  bool watching_ = false;
  int listener_ = -1;
  std::optional<gid_t> group_;
  std::map<int, writer> writers_;
};

}  // namespace

int main() {
  // A reader of standard output that went away must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) return EXIT_FAILURE;
  const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    log_line("signalfd: " + errno_text(errno));
    return EXIT_FAILURE;
  }

  // The seats (which session is active) and the sessions (their class and state). Each is one
  // descriptor that becomes readable when logind rewrites its state files. Where logind keeps no
  // state files (it has not started yet, or this system runs without it: a container, a build
  // machine), there is no seat and nobody is granted; the daemon still keeps the file and looks for
  // logind again every few seconds, and follows it from the moment its files appear.
  constexpr int logind_retry_ms = 5000;
  sd_login_monitor* monitors[2] = {nullptr, nullptr};
  const char* categories[2] = {"seat", "session"};
  bool said_missing = false;
  // Makes the monitors that are missing; true once both exist.
  auto follow_logind = [&] {
    for (int i = 0; i < 2; ++i) {
      if (monitors[i] != nullptr) continue;
      if (const int r = sd_login_monitor_new(categories[i], &monitors[i]); r < 0) {
        monitors[i] = nullptr;
        if (!said_missing) {
          log_line(std::string("cannot follow logind's ") + categories[i] + "s (" + errno_text(-r) +
                   "): no seat, nobody may write; looking again every " + std::to_string(logind_retry_ms / 1000) +
                   " s");
          said_missing = true;
        }
        return false;
      }
    }
    if (said_missing) log_line("following logind's seats and sessions");
    said_missing = false;
    return true;
  };
  follow_logind();

  seat_keeper keeper(trevlo::helper::state_file_path());
  keeper.apply();
  // Ready only now that a stop is handled (its grants revoked): systemd calls the unit active here.
  sd_notify(0, "READY=1");

  int status = EXIT_SUCCESS;
  for (bool running = true; running;) {
    const bool following = monitors[0] != nullptr && monitors[1] != nullptr;
    std::vector<pollfd> fds = {{signals, POLLIN, 0}};
    if (following) {
      for (auto* monitor : monitors) {
        fds.push_back({sd_login_monitor_get_fd(monitor), static_cast<short>(sd_login_monitor_get_events(monitor)), 0});
      }
    }
    const size_t keeper_first = fds.size();
    keeper.add_descriptors(fds);
    const int ready = ::poll(fds.data(), fds.size(), following ? -1 : logind_retry_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_line("poll: " + errno_text(errno));
      status = EXIT_FAILURE;
      break;
    }
    bool look = false;
    if (!following && follow_logind()) look = true;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP) {
          log_line("SIGHUP: looking at seat0 and the flag file again");
          look = true;
        } else {
          running = false;
        }
      }
    }
    for (size_t i = 1; i < keeper_first; ++i) {
      if (fds[i].revents == 0) continue;
      sd_login_monitor_flush(monitors[i - 1]);
      look = true;
    }
    for (size_t i = keeper_first; i < fds.size(); ++i) look = keeper.handle(fds[i]) || look;
    if (look && running) keeper.apply();
  }
  keeper.revoke_all();
  for (auto* monitor : monitors) {
    if (monitor != nullptr) sd_login_monitor_unref(monitor);
  }
  ::close(signals);
  return status;
}
