#pragma once

#include <QString>
#include <functional>
#include <optional>

struct stat;

// Writes the mute decision into the mute flag file that trevlo-helper reads: exactly "on" or
// "off", no line end, overwritten in place. Main thread only.
class HelperController {
 public:
  // The flag file's fixed location: the platform's path, or TREVLO_STATE_FILE when set
  // (packaging and tests), read once.
  static QString defaultStateFile();

  // The application's writer. Creating it also arranges that a process exit which skips the
  // normal quit (Qt ends the process with exit() when the X server or the Wayland compositor goes
  // away) still leaves "off" behind, if this run wrote a word.
  static HelperController& shared();

  explicit HelperController(QString stateFile);

  // Writes "on" (true) or "off" (false) unless that word is the last one written successfully.
  void set(bool on);

  // Forgets the last word written, so that the next call of set() writes whatever it carries:
  // for when something else may have changed the file meanwhile.
  void forget() { lastWritten_.reset(); }

  // Writes "off" if this object has written a word and "off" was not the last word written
  // successfully. For the exit paths that never reach the application's termination steps.
  void leaveOff();

  // Told after every successful write: the word (true for "on") and the file's status right after
  // it, which identifies this write (device, inode, size, modification time).
  std::function<void(bool on, const struct stat& written)> onWritten;

  const QString& stateFile() const { return stateFile_; }
  const std::optional<QString>& lastWritten() const { return lastWritten_; }
  // Why the last write failed (the system's description); none once a write has succeeded. While
  // it is set, the decision shown to the user was not applied.
  const std::optional<QString>& failure() const { return failure_; }

 private:
  QString stateFile_;
  std::optional<QString> lastWritten_;
  std::optional<QString> failure_;
  bool wroteAny_ = false;
};
