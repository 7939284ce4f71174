/*
 * Reports whether the virtual HID driver runs and starts its activation, picking the Linux systemd
 * path or the macOS extension tool at compile time. Both functions read program paths from the
 * single mutable `tools()` instance, so repointing it changes what each of them starts.
 */
#include "app/system/DriverActivator.h"

#include "app/core/SystemLog.h"

#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QStringList>

#if defined(__linux__)
#include "app/platform/linux/DriverSystemd.h"
#endif

namespace DriverActivator {

bool statusShowsActive(const QByteArray& output) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(output);
  // The stateless decoder also counts an incomplete trailing sequence as invalid. Any error
  // empties the text, so no line can match and the result is false.
  if (decoder.hasError()) text.clear();
  const QString identifier = QString::fromLatin1(MacValues::extensionIdentifier);
  const QString activated = QString::fromLatin1(MacValues::activatedWord);
  const QString enabled = QString::fromLatin1(MacValues::enabledWord);
  const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (const QString& line : lines) {
    // Order and position inside the line do not matter: a line reading "enabled activated
    // <identifier>" counts as active.
    if (line.contains(identifier) && line.contains(activated) && line.contains(enabled)) return true;
  }
  return false;
}

Tools& tools() {
#if defined(__linux__)
  static Tools t{QString::fromLatin1(DriverSystemd::kSystemctl), QString::fromLatin1(DriverSystemd::kPkexec)};
#else
  static Tools t{QString::fromLatin1(MacValues::statusTool), QString::fromLatin1(MacValues::manager)};
#endif
  return t;
}

bool isExtensionActive() {
#if defined(__linux__)
  return DriverSystemd::isServiceActive(tools().statusTool);
#else
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(tools().statusTool, {QString::fromLatin1(MacValues::statusArgument)}, QIODevice::ReadOnly);
  if (!process.waitForStarted(-1)) return false;
  // Waits with no timeout, so a hung tool blocks the caller. The exit status is ignored; only the
  // merged output decides.
  process.waitForFinished(-1);
  return statusShowsActive(process.readAll());
#endif
}

void activate(bool force) {
  const Tools& t = tools();
  if (!QFileInfo::exists(t.manager)) {
    systemLog(QStringLiteral("trevlo: Manager не найден по пути ") + t.manager);
    return;
  }
  QProcess process;
#if defined(__linux__)
  Q_UNUSED(force);
  const DriverSystemd::Command command = DriverSystemd::activationCommand(t.manager, t.statusTool);
  process.setProgram(command.program);
  process.setArguments(command.arguments);
#else
  process.setProgram(t.manager);
  process.setArguments({QString::fromLatin1(force ? MacValues::forceActivateWord : MacValues::activateWord)});
#endif
  // The detached child gets no standard input, so it cannot read from the terminal this process
  // was started from.
  process.setStandardInputFile(QProcess::nullDevice());
  if (!process.startDetached()) {
    systemLog(QStringLiteral("trevlo: не удалось запустить активацию драйвера: ") + process.errorString());
  }
}

}  // namespace DriverActivator
