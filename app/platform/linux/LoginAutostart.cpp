#include "app/platform/linux/LoginAutostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace LoginAutostart {
namespace {

// An entry larger than this is not ours and not read.
constexpr qint64 kMaxEntrySize = 64 * 1024;

// Quoting of one Exec argument: in double quotes, with ", `, $ and \ escaped by a backslash,
// and % doubled so it is not taken for a field code.
QString quoteExecArgument(const QString& argument) {
  QString out = QStringLiteral("\"");
  for (const QChar ch : argument) {
    if (ch == u'"' || ch == u'`' || ch == u'$' || ch == u'\\') out += u'\\';
    if (ch == u'%') out += u'%';
    out += ch;
  }
  out += u'"';
  return out;
}

// Escapes of a string value, applied after the quoting: backslash and line-breaking characters.
QString escapeValue(const QString& value) {
  QString out;
  for (const QChar ch : value) {
    switch (ch.unicode()) {
      case u'\\': out += QStringLiteral("\\\\"); break;
      case u'\n': out += QStringLiteral("\\n"); break;
      case u'\r': out += QStringLiteral("\\r"); break;
      case u'\t': out += QStringLiteral("\\t"); break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

QString autostartDirectory() {
  const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
  const QString base = (!configured.isEmpty() && QDir::isAbsolutePath(configured))
                           ? configured
                           : QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/autostart");
}

QString entryName() { return QLatin1String(kTrevloAppId) + QStringLiteral(".desktop"); }

QString entryPath() { return autostartDirectory() + u'/' + entryName(); }

QString legacyEntryPath() { return autostartDirectory() + u'/' + QLatin1String(kLegacyEntryName); }

namespace {

bool entryEnabled(const QString& path) {
  QFile file(path);
  if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly)) return false;
  const QByteArray content = file.read(kMaxEntrySize);
  bool inMainGroup = false;
  for (QByteArray line : content.split('\n')) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    if (line.startsWith('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    const qsizetype eq = line.indexOf('=');
    if (!inMainGroup || eq < 0) continue;
    const QByteArray key = line.left(eq).trimmed();
    const QByteArray value = line.mid(eq + 1).trimmed();
    // Hidden=true removes the entry; GNOME's own switch turns it off the same way.
    if (key == "Hidden" && (value == "true" || value == "1")) return false;
    if (key == "X-GNOME-Autostart-enabled" && (value == "false" || value == "0")) return false;
  }
  return true;
}

bool removeFile(const QString& path, QString* error) {
  QFile file(path);
  if (!file.remove() && QFileInfo::exists(path)) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

}  // namespace

bool isEnabled() {
  // The new name wins as soon as it exists: the session reads both, but we only ever write it.
  if (QFileInfo::exists(entryPath())) return entryEnabled(entryPath());
  return entryEnabled(legacyEntryPath());
}

QByteArray desktopEntry(const QString& executable) {
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Version=1.5\n"
                           "Name=Trevlo\n"
                           "Comment=Mutes the trackpad while a chosen mouse is connected\n"
                           "Exec=%1\n"
                           "TryExec=%2\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(escapeValue(quoteExecArgument(executable)), escapeValue(executable));
  return text.toUtf8();
}

bool install(const QString& executable, QString* error) {
  const QString dir = autostartDirectory();
  if (!QDir().mkpath(dir)) {
    if (error) *error = QStringLiteral("cannot create the directory ") + dir;
    return false;
  }
  QSaveFile file(entryPath());
  const QByteArray content = desktopEntry(executable);
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  // The earlier version's entry would start a second copy at login.
  return removeFile(legacyEntryPath(), error);
}

bool remove(QString* error) { return removeFile(entryPath(), error) && removeFile(legacyEntryPath(), error); }

}  // namespace LoginAutostart
