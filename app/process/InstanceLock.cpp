#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// $XDG_RUNTIME_DIR when set (created when missing); otherwise /tmp/trevlo-<uid>, created 0700 and accepted only when it is
// a real directory of this user that nobody else can write to (/tmp is shared).
bool runtimeDirectory(QByteArray& dir, QString& error) {
  struct stat st {};
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') {
    // Qt creates a missing runtime directory itself, so every copy must settle on this one.
    dir = xdg;
    if (::mkdir(xdg, 0700) != 0 && errno != EEXIST) {
      error = dir + QStringLiteral(": ") + errnoText(errno);
      return false;
    }
    return true;
  }
  const uid_t uid = ::getuid();
  dir = "/tmp/trevlo-" + QByteArray::number(uid);
  if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) {
    error = dir + QStringLiteral(": ") + errnoText(errno);
    return false;
  }
  if (::lstat(dir.constData(), &st) != 0) {
    error = dir + QStringLiteral(": ") + errnoText(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 022) != 0) {
    error = dir + QStringLiteral(": not a private directory of this user");
    return false;
  }
  return true;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock::Result InstanceLock::acquire() {
  QByteArray dir;
  if (!runtimeDirectory(dir, error_)) return Result::failed;
  directory_ = dir;
  const QByteArray file = dir + "/trevlo.lock";
  path_ = QString::fromLocal8Bit(file);

  const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = path_ + QStringLiteral(": ") + errnoText(errno);
    return Result::failed;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Result::alreadyRunning;
    error_ = path_ + QStringLiteral(": ") + errnoText(e);
    return Result::failed;
  }
  fd_ = fd;
  return Result::acquired;
}
