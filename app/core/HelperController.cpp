#include "HelperController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <trevlo/flag_file.hpp>

#include "SystemLog.h"

namespace {

// rw for the owner and the group (the directory's group, trevlo), r for others (the helper).
constexpr mode_t kFlagMode = 0664;

QString errnoDescription(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Writes `bytes` to `path` in place: created when absent, otherwise cut and rewritten from the
// start. The flag directory is shared with other members of the group, so a symbolic link or a
// FIFO planted there is refused rather than followed or waited on. `written` receives the file's
// status after the write.
std::optional<QString> writeInPlace(const QString& path, const QByteArray& bytes, struct stat& written) {
  const QByteArray native = path.toLocal8Bit();
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFlagMode);
  if (fd < 0) return errnoDescription(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return errnoDescription(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return QStringLiteral("not a regular file");
  }
  // Every member of the flag directory's group must be able to write the file after us, whatever
  // the umask made of the creation mode; only a file of our own is ours to change.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != kFlagMode) {
    // A failure here leaves the file as readable as before; the word is written all the same.
    [[maybe_unused]] const int changed = ::fchmod(fd, kFlagMode);
  }
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return errnoDescription(error);
    }
    done += n;
  }
  if (::fstat(fd, &written) != 0) {
    const int error = errno;
    ::close(fd);
    return errnoDescription(error);
  }
  if (::close(fd) != 0) return errnoDescription(errno);
  return std::nullopt;
}

}  // namespace

QString HelperController::defaultStateFile() {
  static const QString path = QString::fromLocal8Bit(trevlo::flag_file::path().c_str());
  return path;
}

HelperController& HelperController::shared() {
  static HelperController instance(defaultStateFile());
  // Runs before the instance's own destruction (registered after it was built).
  static const bool leavesOffAtExit = std::atexit([] { instance.leaveOff(); }) == 0;
  (void)leavesOffAtExit;
  return instance;
}

HelperController::HelperController(QString stateFile) : stateFile_(std::move(stateFile)) {}

void HelperController::setStanding(Standing standing) {
  standing_ = standing;
  if (saidWaiting_ || (standing != Standing::inactive && standing != Standing::seatless)) return;
  saidWaiting_ = true;
  systemLog(standing == Standing::inactive
                ? QStringLiteral("trevlo: waiting: this session is not the active one on its seat; the flag file is left "
                                 "to the user at the machine until it is")
                : QStringLiteral("trevlo: waiting: this session has no seat; the flag file is left to the user at the "
                                 "machine"));
}

bool HelperController::ownWordStands() const {
  if (!lastWrite_) return false;
  const int fd = ::open(stateFile_.toLocal8Bit().constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trevlo::flag_file::same_file(*lastWrite_, st);
  ::close(fd);
  return same;
}

void HelperController::set(bool on) {
  const QString word = on ? QStringLiteral("on") : QStringLiteral("off");
  if (lastWritten_ && *lastWritten_ == word) return;
  if (!mayWrite(standing_) && !(!on && lastWritten_ == QStringLiteral("on") && ownWordStands())) return;

  struct stat written {};
  if (const auto error = writeInPlace(stateFile_, word.toUtf8(), written)) {
    systemLog(QStringLiteral("trevlo: не удалось записать флаг (") + word + QStringLiteral("): ") + *error);
    // A failed write may have cut the file short, so what we wrote last is no longer known:
    // the next call writes whatever word it carries.
    lastWritten_.reset();
    failure_ = *error;
    return;
  }
  lastWritten_ = word;
  failure_.reset();
  wroteAny_ = true;
  lastWrite_ = trevlo::flag_file::describe_write(on, written);
  if (onWritten) onWritten(on, written);
}

void HelperController::leaveOff() {
  if (!wroteAny_ || lastWritten_ == QStringLiteral("off")) return;
  set(false);
}
