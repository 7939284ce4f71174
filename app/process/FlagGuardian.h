#pragma once

#include <QString>

#include <string>

// Whatever ends the application (SIGKILL, a crash, the out-of-memory killer, Qt's _exit when the
// Wayland compositor goes away), the flag file must not keep saying "on": the service would hold
// the touchpad for the next user and the login screen.
//
// The guardian is a second process forked from the application before any thread exists. It
// holds one end of a socket pair and sleeps in a blocking read: the application tells it each word
// it writes with the file's identity after the write (device, inode, size, modification time),
// and a goodbye when it quits normally. When its end reaches end-of-file without a goodbye, the
// application is gone; if its last word was "on" and the file is still exactly as the application
// left it (nobody, such as another user's copy, has written since), the guardian writes "off".
// It never wakes while the application runs, except for the one message per flag change. It
// ignores SIGTERM, SIGINT, SIGHUP and SIGQUIT, which stopping the application's unit or its
// terminal sends to every process in it, and leaves only at its socket's end-of-file.
//
// A SIGKILL to the whole cgroup (the unit's or scope's kill, systemd-oomd) ends the guardian too.
// So the same reports also go to the seat daemon (root) on the socket beside the flag file, when it
// listens: it sees the application's connection end, and judges the same way.
class FlagGuardian {
 public:
  // Forks the guardian for `stateFile`, connects to the seat daemon, and reports every write of
  // HelperController::shared() to both. Call before any thread exists. Without a guardian (fork
  // failed) the application runs as before, with one log line; without the seat daemon, with none.
  explicit FlagGuardian(const QString& stateFile);
  // Says goodbye to both: the application quit normally and wrote its last word itself.
  ~FlagGuardian();
  FlagGuardian(const FlagGuardian&) = delete;
  FlagGuardian& operator=(const FlagGuardian&) = delete;

 private:
  int socket_ = -1;
  // Reconnected from the write hook when a send fails, so it lives beside the const object.
  struct SeatDaemon {
    std::string path;
    int fd = -1;
  };
  mutable SeatDaemon seatDaemon_;
};
