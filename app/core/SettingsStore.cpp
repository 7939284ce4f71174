#include "SettingsStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "SystemLog.h"

struct SettingsStore::Data {
  QJsonObject values;  // what the application reads
  QString path;          // empty: kept in memory only
  QJsonObject pending;   // set by the application, not yet on disk
};

std::optional<QJsonObject> SettingsStore::parse(const QByteArray& contents, QString* why) {
  // The reason is only put into words when it is asked for.
  auto fail = [why](auto reason) -> std::optional<QJsonObject> {
    if (why) *why = reason();
    return std::nullopt;
  };
  if (contents.size() > kMaxFileSize) {
    return fail([] { return QStringLiteral("larger than %1 bytes").arg(kMaxFileSize); });
  }
  // An empty file (a fresh one from an editor) holds no settings and nothing to keep.
  if (QByteArrayView(contents).trimmed().isEmpty()) return QJsonObject();
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(contents, &error);
  if (error.error != QJsonParseError::NoError) {
    return fail([&error] { return QStringLiteral("%1 at byte %2").arg(error.errorString()).arg(error.offset); });
  }
  if (!doc.isObject()) return fail([] { return QStringLiteral("not a JSON object"); });
  return doc.object();
}

QByteArray SettingsStore::serialize(const QJsonObject& values) {
  return QJsonDocument(values).toJson(QJsonDocument::Indented);
}

namespace {

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

struct FileRead {
  enum class Kind { absent, notRegular, unreadable, settings };
  Kind kind = Kind::absent;
  QJsonObject values;
  QString why;
};

// Reads the settings file without ever blocking (a FIFO, a device) and without reading more than
// the size limit.
FileRead readFile(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return {};
    return {FileRead::Kind::unreadable, {}, errnoText(error)};
  }
  FileRead out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out = {FileRead::Kind::unreadable, {}, errnoText(errno)};
  } else if (!S_ISREG(st.st_mode)) {
    out = {FileRead::Kind::notRegular, {}, QStringLiteral("not a regular file")};
  } else if (st.st_size > SettingsStore::kMaxFileSize) {
    out = {FileRead::Kind::unreadable, {}, QStringLiteral("larger than %1 bytes").arg(SettingsStore::kMaxFileSize)};
  } else {
    // Bounded even when the file grows while it is read.
    QByteArray bytes;
    char chunk[64 * 1024];
    int error = 0;
    while (bytes.size() <= SettingsStore::kMaxFileSize) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      bytes.append(chunk, n);
    }
    if (error != 0) {
      out = {FileRead::Kind::unreadable, {}, errnoText(error)};
    } else {
      QString why;
      if (auto values = SettingsStore::parse(bytes, &why)) {
        out = {FileRead::Kind::settings, *values, {}};
      } else {
        out = {FileRead::Kind::unreadable, {}, why};
      }
    }
  }
  ::close(fd);
  return out;
}

// Moves `path` to "<path>.unreadable-<local time>" (with "-2", "-3", ... when that name is taken),
// never replacing an existing file. The new path, or nothing with `error` set.
std::optional<QString> moveAside(const QString& path, QString& error) {
  const QString stem = path + QStringLiteral(".unreadable-") +
                       QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  const QByteArray from = QFile::encodeName(path);
  for (int n = 1; n <= 100; ++n) {
    const QString target = n == 1 ? stem : stem + QLatin1Char('-') + QString::number(n);
    const QByteArray to = QFile::encodeName(target);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without "rename, but do not replace": a hard link never replaces either.
      if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return target;
      }
    }
    if (errno != EEXIST) {
      error = errnoText(errno);
      return std::nullopt;
    }
  }
  error = QStringLiteral("a hundred earlier copies carry this time");
  return std::nullopt;
}

// The file a symbolic link finally names (dotfile managers keep the settings as a link), or `path`
// itself. The link stays: the settings are written to its target, and an unreadable target is
// moved aside beside the target.
QString finalTarget(const QString& path) {
  QString current = path;
  for (int hops = 0; hops < 40; ++hops) {
    const QFileInfo info(current);
    if (!info.isSymLink()) return current;
    current = info.symLinkTarget();
  }
  return current;  // a loop: opening it fails and says so
}

bool writeFile(const QString& path, const QJsonObject& values, QString& error) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    error = QStringLiteral("cannot create its folder");
    return false;
  }
  // Unbuffered: a failed write must reach QSaveFile itself. With Qt's write buffer the bytes are
  // written only by commit's flush, whose failure (a full disk) commit does not see, and the cut
  // file would replace the previous one.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
    error = file.errorString();
    return false;
  }
  const QByteArray bytes = SettingsStore::serialize(values);
  if (file.write(bytes) != bytes.size()) {
    error = file.errorString();
    file.cancelWriting();
    file.commit();
    return false;
  }
  if (!file.commit()) {
    error = file.errorString();
    return false;
  }
  return true;
}

}  // namespace

// Writes the pending changes over what the file holds now.
void SettingsStore::flush(Data& d) {
  if (d.pending.isEmpty()) return;
  if (d.path.isEmpty()) {
    d.pending = {};
    return;
  }

  const FileRead now = readFile(d.path);
  const QString target = finalTarget(d.path);
  QJsonObject out = d.values;
  if (now.kind == FileRead::Kind::settings) {
    out = now.values;
  } else if (now.kind == FileRead::Kind::unreadable) {
    QString error;
    const auto aside = moveAside(target, error);
    if (!aside) {
      systemLog(QStringLiteral("trevlo: the settings file %1 cannot be read as settings (%2) and cannot be moved "
                               "aside (%3); the change is not saved")
                    .arg(d.path, now.why, error));
      return;
    }
    systemLog(QStringLiteral("trevlo: the settings file %1 could not be read as settings (%2); moved it to %3 and "
                             "saved the settings anew")
                  .arg(d.path, now.why, *aside));
  }
  for (auto it = d.pending.begin(); it != d.pending.end(); ++it) out.insert(it.key(), it.value());

  QString error;
  if (!writeFile(target, out, error)) {
    systemLog(QStringLiteral("trevlo: cannot save the settings to %1: %2; the previous file is unchanged")
                  .arg(d.path, error));
    return;
  }
  d.values = out;
  d.pending = {};
}

SettingsStore SettingsStore::standard() {
  return atPath(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                QStringLiteral("/Trevlo/Trevlo.conf"));
}

SettingsStore SettingsStore::atPath(const QString& path) {
  auto data = std::make_shared<Data>();
  data->path = path;
  const FileRead read = readFile(path);
  switch (read.kind) {
    case FileRead::Kind::absent:
      break;
    case FileRead::Kind::settings:
      data->values = read.values;
      break;
    case FileRead::Kind::notRegular:
      systemLog(QStringLiteral("trevlo: the settings path %1 is not a regular file; using the defaults").arg(path));
      break;
    case FileRead::Kind::unreadable:
      systemLog(QStringLiteral("trevlo: cannot read the settings file %1 (%2); using the defaults, the file is kept "
                               "until a setting changes and then moved aside")
                    .arg(path, read.why));
      break;
  }
  return SettingsStore(std::move(data));
}

SettingsStore SettingsStore::inMemory(const QByteArray& contents) {
  return inMemory(parse(contents).value_or(QJsonObject()));
}

SettingsStore SettingsStore::inMemory(QJsonObject values) {
  auto data = std::make_shared<Data>();
  data->values = std::move(values);
  return SettingsStore(std::move(data));
}

QJsonValue SettingsStore::value(const QString& key) const {
  return d_->values.value(key);
}

void SettingsStore::store(const QString& key, const QJsonValue& value) {
  d_->values.insert(key, value);
  d_->pending.insert(key, value);
  flush(*d_);
}

std::optional<QVariantList> SettingsStore::arrayForKey(const QString& key) const {
  const QJsonValue v = value(key);
  if (!v.isArray()) return std::nullopt;
  return v.toArray().toVariantList();
}

bool SettingsStore::hasObjectForKey(const QString& key) const {
  return d_->values.contains(key);
}

bool SettingsStore::boolForKey(const QString& key) const {
  const QJsonValue v = value(key);
  switch (v.type()) {
    case QJsonValue::Bool:
      return v.toBool();
    case QJsonValue::Double:
      return v.toDouble() != 0.0;
    case QJsonValue::String: {
      const QString s = v.toString().trimmed().toLower();
      return s == QLatin1String("true") || s == QLatin1String("yes") || s == QLatin1String("1");
    }
    default:
      return false;
  }
}

std::optional<QString> SettingsStore::stringForKey(const QString& key) const {
  const QJsonValue v = value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

std::optional<double> SettingsStore::numberForKey(const QString& key) const {
  const QJsonValue v = value(key);
  if (!v.isDouble()) return std::nullopt;
  return v.toDouble();
}

void SettingsStore::setObject(const QVariant& value, const QString& key) { store(key, QJsonValue::fromVariant(value)); }

void SettingsStore::setBool(bool value, const QString& key) { store(key, QJsonValue(value)); }

void SettingsStore::sync() {
  flush(*d_);
}

QString SettingsStore::fileName() const {
  return d_->path;
}
