#pragma once

#include <QString>
#include <functional>

// Writes one line to the system log (syslog, and standard error so a terminal or journal shows it).
// The application's own failures are reported only this way, as "trevlo: ..." lines.
void systemLog(const QString& line);

// Tests replace the sink to see the exact lines; an empty function restores the system log.
void setSystemLogSinkForTesting(std::function<void(const QString&)> sink);
