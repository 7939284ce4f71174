/*
 * Each line goes to syslog and standard error, or only to the function a test installed, which
 * replaces both while it is non-empty.
 */
#include "SystemLog.h"

#include <syslog.h>

#include <cstdio>

namespace {
std::function<void(const QString&)>& testSink() {
  static std::function<void(const QString&)> sink;
  return sink;
}
}  // namespace

void systemLog(const QString& line) {
  if (auto& sink = testSink()) {
    sink(line);
    return;
  }
  const QByteArray utf8 = line.toUtf8();
  syslog(LOG_USER | LOG_NOTICE, "%s", utf8.constData());
  std::fprintf(stderr, "%s\n", utf8.constData());
  std::fflush(stderr);
}

void setSystemLogSinkForTesting(std::function<void(const QString&)> sink) { testSink() = std::move(sink); }
