#include "FlagGuardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "HelperController.h"
#include "SystemLog.h"

namespace {

// One message on the socket pair (SOCK_SEQPACKET keeps each one whole).
struct Message {
  enum Kind : std::uint8_t { written = 1, goodbye = 2 };
  std::uint8_t kind = written;
  std::uint8_t on = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;

  bool sameFile(const struct stat& st) const {
    return device == st.st_dev && inode == st.st_ino && size == st.st_size && mtimeSec == st.st_mtim.tv_sec &&
           mtimeNsec == st.st_mtim.tv_nsec;
  }
};

Message describe(bool on, const struct stat& st) {
  Message m;
  m.on = on ? 1 : 0;
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.size = st.st_size;
  m.mtimeSec = st.st_mtim.tv_sec;
  m.mtimeNsec = st.st_mtim.tv_nsec;
  return m;
}

void logLine(const char* line) {
  syslog(LOG_USER | LOG_NOTICE, "%s", line);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, std::strlen(line));
  [[maybe_unused]] const ssize_t m = ::write(STDERR_FILENO, "\n", 1);
}

// Writes "off" over the application's last "on", but only into the very file it wrote, unchanged
// since: another writer's word is never overwritten.
void leaveOff(const char* path, const Message& last) {
  const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && last.sameFile(st) && ::ftruncate(fd, 0) == 0 &&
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
  // A terminal's Ctrl+C or hang-up reaches the whole process group; the application handles those
  // itself and says goodbye, so the guardian must outlive them rather than die first.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  closeInheritedDescriptors(socket);

  Message last{};
  bool wroteOn = false;
  for (;;) {
    Message m;
    const ssize_t n = ::recv(3, &m, sizeof m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end-of-file: the application is gone
    if (n != sizeof m) continue;
    if (m.kind == Message::goodbye) ::_exit(0);
    last = m;
    wroteOn = m.on != 0;
  }
  if (wroteOn) leaveOff(path.c_str(), last);
  // No exit handlers: they belong to the application.
  ::_exit(0);
}

}  // namespace

FlagGuardian::FlagGuardian(const QString& stateFile) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    systemLog(QStringLiteral("trevlo: no flag guardian: ") + QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
  const std::string path = stateFile.toStdString();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    guard(pair[1], path);
  }
  ::close(pair[1]);
  if (pid < 0) {
    systemLog(QStringLiteral("trevlo: no flag guardian: ") + QString::fromLocal8Bit(std::strerror(errno)));
    ::close(pair[0]);
    return;
  }
  socket_ = pair[0];
  HelperController::shared().onWritten = [fd = socket_](bool on, const struct stat& st) {
    const Message m = describe(on, st);
    // Never blocks the main thread; a guardian that is gone or stopped only loses its word, and
    // with it the right to write (it then finds a file it does not know).
    [[maybe_unused]] const ssize_t n = ::send(fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
  };
}

FlagGuardian::~FlagGuardian() {
  if (socket_ < 0) return;
  HelperController::shared().onWritten = nullptr;
  Message bye;
  bye.kind = Message::goodbye;
  [[maybe_unused]] const ssize_t n = ::send(socket_, &bye, sizeof bye, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(socket_);
}
