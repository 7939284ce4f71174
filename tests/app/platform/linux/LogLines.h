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
