#include "SettingsStore.h"

#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace {

#ifndef __APPLE__
bool readJson(QIODevice& device, QSettings::SettingsMap& map) {
  // Bounded: a settings file is a few hundred bytes; anything huge is not ours.
  constexpr qint64 kMaxSize = 4 * 1024 * 1024;
  if (device.size() > kMaxSize) return false;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(device.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject object = doc.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    map.insert(it.key(), it.value().toVariant());
  }
  return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
  QJsonObject object;
  for (auto it = map.begin(); it != map.end(); ++it) {
    object.insert(it.key(), QJsonValue::fromVariant(it.value()));
  }
  return device.write(QJsonDocument(object).toJson(QJsonDocument::Indented)) >= 0;
}

QSettings::Format jsonFormat() {
  static const QSettings::Format format = QSettings::registerFormat("conf", readJson, writeJson);
  return format;
}
#endif

bool isArray(const QVariant& v) {
  const int id = v.typeId();
  return id == QMetaType::QVariantList || id == QMetaType::QStringList;
}

}  // namespace

SettingsStore SettingsStore::standard() {
#ifdef __APPLE__
  return SettingsStore(std::make_shared<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "Trevlo", "Trevlo"));
#else
  return SettingsStore(std::make_shared<QSettings>(jsonFormat(), QSettings::UserScope, "Trevlo", "Trevlo"));
#endif
}

SettingsStore SettingsStore::atPath(const QString& path) {
#ifdef __APPLE__
  return SettingsStore(std::make_shared<QSettings>(path, QSettings::NativeFormat));
#else
  return SettingsStore(std::make_shared<QSettings>(path, jsonFormat()));
#endif
}

std::optional<QVariantList> SettingsStore::arrayForKey(const QString& key) const {
  const QVariant v = settings_->value(key);
  if (!isArray(v)) return std::nullopt;
  return v.toList();
}

bool SettingsStore::hasObjectForKey(const QString& key) const { return settings_->contains(key); }

bool SettingsStore::boolForKey(const QString& key) const {
  const QVariant v = settings_->value(key);
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::Double:
    case QMetaType::Int:
    case QMetaType::LongLong:
      return v.toDouble() != 0.0;
    case QMetaType::QString: {
      const QString s = v.toString().trimmed().toLower();
      return s == "true" || s == "yes" || s == "1";
    }
    default:
      return false;
  }
}

std::optional<QString> SettingsStore::stringForKey(const QString& key) const {
  const QVariant v = settings_->value(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

void SettingsStore::setObject(const QVariant& value, const QString& key) { settings_->setValue(key, value); }

void SettingsStore::setBool(bool value, const QString& key) { settings_->setValue(key, value); }

void SettingsStore::sync() { settings_->sync(); }

QString SettingsStore::fileName() const { return settings_->fileName(); }
