#pragma once

#include <QString>
#include <functional>
#include <optional>

#include <trevlo/flag_write_report.hpp>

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

  // Where this process stands with logind, as far as the flag goes. The flag belongs to the user at
  // the machine, so a copy in a session that is not the active one of its seat, or in a session
  // without a seat, writes nothing: `unknown` while the session is looked up at launch,
  // `sessionless` when the process has no logind session at all (a container, a test, no logind),
  // which writes as it always did. Set by the session seam; `sessionless` until then.
  enum class Standing { sessionless, unknown, active, inactive, seatless };
  // The rule: may a copy that stands so write the flag?
  static bool mayWrite(Standing standing) { return standing == Standing::sessionless || standing == Standing::active; }
  // The first time in a run that this copy has to wait (inactive, seatless), one log line says so.
  void setStanding(Standing standing);
  Standing standing() const { return standing_; }

  // Writes "on" (true) or "off" (false) unless that word is the last one written successfully.
  // While this copy may not write (mayWrite), it writes nothing, with one exception: "off" over
  // its own last "on" while the file is exactly as that write left it (its guardian's judgement),
  // so a copy that leaves or quits never leaves its own word behind.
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
  bool ownWordStands() const;

  QString stateFile_;
  std::optional<QString> lastWritten_;
  std::optional<QString> failure_;
  bool wroteAny_ = false;
  Standing standing_ = Standing::sessionless;
  bool saidWaiting_ = false;
  // The file as this object's last successful write left it (see set()).
  std::optional<trevlo::flag_file::write_report> lastWrite_;
};
