#include "app/system/DriverActivator.h"

#include "app/core/SystemLog.h"

#include <QCoreApplication>
#include <QStringDecoder>
#include <QStringList>
#include <QTimer>

#include <optional>

#if defined(__linux__)
#include "app/platform/linux/DriverSystemd.h"
#include <QDBusConnection>
#include <QDBusError>
#else
#include <QFileInfo>
#include <QProcess>
#endif

namespace DriverActivator {

namespace {
const QString kActivationFailed = QStringLiteral("trevlo: не удалось запустить активацию драйвера: ");

bool knownRunning = true;
std::function<void()> runningChanged;

void learn(bool running) {
  if (running == knownRunning) return;
  knownRunning = running;
  if (runningChanged) runningChanged();
}

// Runs `task` on a later turn of the event loop.
void later(std::function<void()> task) {
  if (auto* app = QCoreApplication::instance()) QTimer::singleShot(0, app, std::move(task));
}

#if defined(__linux__)
// The system bus, or nothing (logged) where there is none.
std::optional<QDBusConnection> systemBus() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (bus.isConnected()) return bus;
  const QDBusError error = bus.lastError();
  systemLog(QStringLiteral("trevlo: системная шина D-Bus недоступна: ") +
            (error.isValid() ? error.name() + QStringLiteral(": ") + error.message() : QStringLiteral("no address")));
  return std::nullopt;
}
#endif
}  // namespace

bool lastKnownRunning() { return knownRunning; }

void setRunningChanged(std::function<void()> changed) { runningChanged = std::move(changed); }

bool statusShowsActive(const QByteArray& output) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(output);
  if (decoder.hasError()) text.clear();
  const QString identifier = QString::fromLatin1(MacValues::extensionIdentifier);
  const QString activated = QString::fromLatin1(MacValues::activatedWord);
  const QString enabled = QString::fromLatin1(MacValues::enabledWord);
  const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (const QString& line : lines) {
    if (line.contains(identifier) && line.contains(activated) && line.contains(enabled)) return true;
  }
  return false;
}

void checkActive(std::function<void(bool active)> done) {
#if defined(__linux__)
  const auto bus = systemBus();
  if (!bus) {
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
#else
  // The extension tool answers at once; it runs only here, at launch.
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QString::fromLatin1(MacValues::statusTool), {QString::fromLatin1(MacValues::statusArgument)},
                QIODevice::ReadOnly);
  bool active = false;
  if (process.waitForStarted(-1)) {
    process.waitForFinished(-1);
    active = statusShowsActive(process.readAll());
  }
  later([done, active] {
    learn(active);
    done(active);
  });
#endif
}

void activate(bool force) {
#if defined(__linux__)
  Q_UNUSED(force);
  const auto bus = systemBus();
  if (!bus) return;
  DriverSystemd::activate(*bus, QCoreApplication::instance(), [](const QString& error) {
    if (!error.isEmpty()) systemLog(kActivationFailed + error);
    checkActive([](bool) {});
  });
#else
  const QString manager = QString::fromLatin1(MacValues::manager);
  if (!QFileInfo::exists(manager)) {
    systemLog(QStringLiteral("trevlo: Manager не найден по пути ") + manager);
    return;
  }
  QProcess process;
  process.setProgram(manager);
  process.setArguments({QString::fromLatin1(force ? MacValues::forceActivateWord : MacValues::activateWord)});
  process.setStandardInputFile(QProcess::nullDevice());
  if (!process.startDetached()) systemLog(kActivationFailed + process.errorString());
#endif
}

}  // namespace DriverActivator
