#include "app/system/LoginItem.h"

#include "app/core/SystemLog.h"

#include <QCoreApplication>
#include <QString>

#if defined(__linux__)
#include "app/platform/linux/LoginAutostart.h"
#endif

namespace LoginItem {

Status status() {
#if defined(__linux__)
  return LoginAutostart::isEnabled() ? Status::enabled : Status::notRegistered;
#else
  return Status::notFound;
#endif
}

bool isEnabled() { return status() == Status::enabled; }

void toggle() {
#if defined(__linux__)
  QString error;
  bool ok;
  if (status() == Status::enabled) {
    ok = LoginAutostart::remove(&error);
  } else {
    const QString executable =
        QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    if (executable.isEmpty()) {
      ok = false;
      error = QStringLiteral("the application's path is unknown");
    } else {
      ok = LoginAutostart::install(executable, &error);
    }
  }
  if (!ok) systemLog(QStringLiteral("trevlo: не удалось переключить автозапуск: ") + error);
#endif
}

}  // namespace LoginItem
