/*
 * Turns launch at login off when it is on, and otherwise writes an autostart entry for the running
 * executable. Failures are logged rather than returned.
 */
#include "app/platform/LoginItem.h"

#include "app/core/SystemLog.h"
#include "app/platform/linux/LoginAutostart.h"

#include <QCoreApplication>
#include <QString>

namespace LoginItem {

bool isEnabled() { return LoginAutostart::isEnabled(); }

void toggle() {
  QString error;
  bool ok;
  if (isEnabled()) {
    ok = LoginAutostart::remove(&error);
  } else {
    // Without an application object there is no path, so no entry is written.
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
}

}  // namespace LoginItem
