#include "FlagGuardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <trevlo/flag_write_report.hpp>

#include "HelperController.h"
#include "SystemLog.h"

namespace {

using trevlo::flag_file::write_report;

void logLine(const char* line) {
  syslog(LOG_USER | LOG_NOTICE, "%s", line);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, std::strlen(line));
  [[maybe_unused]] const ssize_t m = ::write(STDERR_FILENO, "\n", 1);
}

// Writes "off" over the application's last "on", but only into the very file it wrote, unchanged
// since: another writer's word is never overwritten.
void leaveOff(const char* path, const write_report& last) {
  const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trevlo::flag_file::same_file(last, st) && ::ftruncate(fd, 0) == 0 &&
      ::pwrite(fd, "off", 3, 0) == 3) {
    logLine("trevlo: the application ended without quitting; the flag file says \"off\" again");
  }
  ::close(fd);
}

void closeInheritedDescriptors(int keep) {
  // The guardian keeps standard error (for its one log line) and its end of the socket pair, moved
  // to descriptor 3; the instance lock, the display and everything else stay with the application.
  if (keep != 3) {
    ::dup2(keep, 3);
    keep = 3;
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 4; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
  }
}

[[noreturn]] void guard(int socket, const std::string& path) {
  ::prctl(PR_SET_NAME, "trevlo-guardian", 0, 0, 0);
  // A terminal's Ctrl+C or hang-up reaches the whole process group, and stopping the application's
  // unit or scope sends SIGTERM to every process in it; the application handles those itself and
  // says goodbye, so the guardian must outlive them rather than die first. It leaves only at its
  // socket's end-of-file (or SIGKILL).
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  closeInheritedDescriptors(socket);

  write_report last{};
  bool wroteOn = false;
  for (;;) {
    write_report m;
    const ssize_t n = ::recv(3, &m, sizeof m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end-of-file: the application is gone
    if (n != sizeof m) continue;
    if (m.kind == write_report::goodbye) ::_exit(0);
    last = m;
    wroteOn = m.on != 0;
  }
  if (wroteOn) leaveOff(path.c_str(), last);
  // No exit handlers: they belong to the application.
  ::_exit(0);
}

// The seat daemon's end of the reports, when it listens: a connection made now, and again after a
// failed send (the daemon restarted). Never blocks.
int connectToSeatDaemon(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendReport(int fd, const write_report& report) {
  return fd >= 0 && ::send(fd, &report, sizeof report, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof report);
}

}  // namespace

FlagGuardian::FlagGuardian(const QString& stateFile) {
  const std::string path = stateFile.toStdString();
  seatDaemon_.path = trevlo::flag_file::reports_socket(path).string();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    systemLog(QStringLiteral("trevlo: no flag guardian: ") + QString::fromLocal8Bit(std::strerror(errno)));
  } else {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pair[0]);
      guard(pair[1], path);
    }
    ::close(pair[1]);
    if (pid < 0) {
      systemLog(QStringLiteral("trevlo: no flag guardian: ") + QString::fromLocal8Bit(std::strerror(errno)));
      ::close(pair[0]);
    } else {
      socket_ = pair[0];
    }
  }
  // Connected after the fork: the guardian holds no end of it, so the daemon sees this process's end.
  seatDaemon_.fd = connectToSeatDaemon(seatDaemon_.path);
  HelperController::shared().onWritten = [this](bool on, const struct stat& st) {
    const write_report report = trevlo::flag_file::describe_write(on, st);
    // Never blocks the main thread; a guardian that is gone or stopped only loses its word, and
    // with it the right to write (it then finds a file it does not know).
    sendReport(socket_, report);
    if (!sendReport(seatDaemon_.fd, report)) {
      if (seatDaemon_.fd >= 0) ::close(seatDaemon_.fd);
      seatDaemon_.fd = connectToSeatDaemon(seatDaemon_.path);
      sendReport(seatDaemon_.fd, report);
    }
  };
}

FlagGuardian::~FlagGuardian() {
  HelperController::shared().onWritten = nullptr;
  write_report bye;
  bye.kind = write_report::goodbye;
  for (const int fd : {socket_, seatDaemon_.fd}) {
    if (fd < 0) continue;
    sendReport(fd, bye);
    ::close(fd);
  }
}
