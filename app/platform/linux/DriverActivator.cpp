/*
 * Checks and switches on the driver's systemd units on the system bus through DriverSystemd, and
 * keeps the last known running state. Whenever a check changes that state, it calls the callback
 * registered with setRunningChanged. Callers get each result on a later turn of the event loop,
 * never inside their own call.
 */
#include "app/platform/DriverActivator.h"

#include "app/core/SystemLog.h"
#include "app/platform/linux/DriverSystemd.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QTimer>

#include <optional>

namespace DriverActivator {

namespace {
const QString kActivationFailed = QStringLiteral("trevlo: не удалось запустить активацию драйвера: ");

// Starts as true, so a first check that finds the units running reports no change; only a state
// that differs fires runningChanged.
bool knownRunning = true;
std::function<void()> runningChanged;

void learn(bool running) {
  if (running == knownRunning) return;
  knownRunning = running;
  if (runningChanged) runningChanged();
}

// Runs `task` on a later turn of the event loop.
void later(std::function<void()> task) {
  // Without a QCoreApplication the task is dropped and never runs.
  if (auto* app = QCoreApplication::instance()) QTimer::singleShot(0, app, std::move(task));
}

// The system bus, or nothing (logged) where there is none.
std::optional<QDBusConnection> systemBus() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (bus.isConnected()) return bus;
  const QDBusError error = bus.lastError();
  systemLog(QStringLiteral("trevlo: системная шина D-Bus недоступна: ") +
            (error.isValid() ? error.name() + QStringLiteral(": ") + error.message() : QStringLiteral("no address")));
  return std::nullopt;
}
}  // namespace

bool lastKnownRunning() { return knownRunning; }

void setRunningChanged(std::function<void()> changed) { runningChanged = std::move(changed); }

void checkActive(std::function<void(bool active)> done) {
  const auto bus = systemBus();
  if (!bus) {
    // No system bus counts as not running. The answer is deferred, so `done` still runs after
    // checkActive has returned.
    later([done] {
      learn(false);
      done(false);
    });
    return;
  }
  DriverSystemd::checkActive(*bus, QCoreApplication::instance(), [done](bool active, const QString& error) {
    if (!error.isEmpty()) systemLog(QStringLiteral("trevlo: не удалось узнать состояние службы Trevlo: ") + error);
    // Not from inside the reply's handler: `done` may open a modal dialog.
    later([done, active] {
      learn(active);
      done(active);
    });
  });
}

void activate(bool force) {
  Q_UNUSED(force);
  const auto bus = systemBus();
  if (!bus) return;
  DriverSystemd::activate(*bus, QCoreApplication::instance(), [](const QString& error) {
    if (!error.isEmpty()) systemLog(kActivationFailed + error);
    // A recheck follows success and failure alike, so knownRunning and runningChanged follow what
    // systemd now reports.
    checkActive([](bool) {});
  });
}

}  // namespace DriverActivator
