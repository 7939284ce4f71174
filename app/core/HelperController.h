#pragma once

#include <QString>
#include <optional>

// Writes the mute decision into the mute flag file that trevlo-helper reads: exactly "on" or
// "off", no line end, overwritten in place. Main thread only.
class HelperController {
 public:
  // The flag file's fixed location: the platform's path, or TREVLO_STATE_FILE when set
  // (packaging and tests), read once.
  static QString defaultStateFile();

  static HelperController& shared();

  explicit HelperController(QString stateFile);

  // Writes "on" (true) or "off" (false) unless that word is the last one written successfully.
  void set(bool on);

  const QString& stateFile() const { return stateFile_; }
  const std::optional<QString>& lastWritten() const { return lastWritten_; }

 private:
  QString stateFile_;
  std::optional<QString> lastWritten_;
};
