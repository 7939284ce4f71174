#pragma once

#include <QString>

// One running copy per user: an exclusive flock on "trevlo.lock" in the user's runtime directory
// ($XDG_RUNTIME_DIR, or /tmp/trevlo-<uid> made private to the user). The kernel releases the lock
// when the holder exits or dies, so a crash never blocks the next start.
class InstanceLock {
 public:
  enum class Result { acquired, alreadyRunning, failed };

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Result acquire();
  // The lock file's path, known after `acquire`.
  const QString& path() const { return path_; }
  // The private runtime directory that holds the lock (and the command socket), known after
  // `acquire` (also when another copy holds the lock).
  const QByteArray& directory() const { return directory_; }
  // What went wrong when `acquire` failed.
  const QString& error() const { return error_; }

 private:
  int fd_ = -1;
  QByteArray directory_;
  QString path_;
  QString error_;
};
