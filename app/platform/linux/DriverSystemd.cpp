#include "app/platform/linux/DriverSystemd.h"

#include <QProcess>
#include <QStringDecoder>

#include <optional>

namespace DriverSystemd {
namespace {

// Output beyond this is not looked at; the answers are one word.
constexpr qint64 kMaxOutput = 64 * 1024;

std::optional<QByteArray> run(const QString& program, const QStringList& arguments, int timeoutMs) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(QIODevice::ReadOnly);
  if (!process.waitForStarted(timeoutMs)) return std::nullopt;
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(timeoutMs);
    return std::nullopt;
  }
  return process.read(kMaxOutput);
}

}  // namespace

bool firstLineIs(const QByteArray& output, const QString& word) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(output);
  if (decoder.hasError()) return false;
  const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (const QString& line : lines) {
    const QString trimmed = line.trimmed();
    if (!trimmed.isEmpty()) return trimmed == word;
  }
  return false;
}

bool isServiceActive(const QString& systemctl, int timeoutMs) {
  const QString unit = QString::fromLatin1(kUnit);
  const auto active = run(systemctl, {QStringLiteral("is-active"), unit}, timeoutMs);
  if (!active || !firstLineIs(*active, QStringLiteral("active"))) return false;
  const auto enabled = run(systemctl, {QStringLiteral("is-enabled"), unit}, timeoutMs);
  return enabled && firstLineIs(*enabled, QStringLiteral("enabled"));
}

Command activationCommand(const QString& pkexec, const QString& systemctl) {
  return {pkexec, {systemctl, QStringLiteral("enable"), QStringLiteral("--now"), QString::fromLatin1(kUnit)}};
}

}  // namespace DriverSystemd
