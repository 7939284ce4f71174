/*
 * Sends the prefixed line to syslog as a user-facility error, and echoes it, flushed, to standard
 * error.
 */
#include "app/system/SystemLogLine.h"

#include <QByteArray>

#include <cstdio>
#include <syslog.h>

void logSystemLine(const QString& text) {
  const QByteArray line = QStringLiteral("trevlo: ").append(text).toUtf8();
  syslog(LOG_USER | LOG_ERR, "%s", line.constData());
  std::fprintf(stderr, "%s\n", line.constData());
  std::fflush(stderr);
}
