#pragma once

#include "app/core/SystemLog.h"

#include <QStringList>

// Collects the system log's lines while it lives.
class LogLines {
 public:
  LogLines() {
    setSystemLogSinkForTesting([this](const QString& line) { lines << line; });
  }
  ~LogLines() { setSystemLogSinkForTesting({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  QStringList lines;
};

// The line a portal's refusal of our application id leaves: its reason, and what fixes it.
inline QString refusedIdLine(const QString& id, const QString& reason) {
  return QStringLiteral("trevlo: the desktop portal refused Trevlo's application id %1 (%2), so it gives Trevlo no "
                        "shortcut: it knows a program by its desktop entry %1.desktop in an applications folder it "
                        "reads, with the program on its search path; the package installs both, and so does `sudo "
                        "cmake --install build/release` for a build of the source tree")
      .arg(id, reason);
}
