#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <memory>
#include <optional>

// The user's settings store, with the six operations the application relies on.
//
// On Linux the store is ~/.config/Trevlo/Trevlo.conf through QSettings in a JSON format of our own,
// which keeps value types (array, text, boolean, number) across launches the way the platform's
// user defaults do; Qt's INI format would read a one-element array back as plain text.
// On macOS QSettings' native format is the user defaults themselves.
class SettingsStore {
 public:
  // The user's standard store.
  static SettingsStore standard();
  // A store kept in the given file (tests, and anyone who wants a private store).
  static SettingsStore atPath(const QString& path);

  // An array, or nothing when the key is absent or holds no array.
  std::optional<QVariantList> arrayForKey(const QString& key) const;
  // Whether the key holds any value.
  bool hasObjectForKey(const QString& key) const;
  // A boolean reading of the stored value (false when absent).
  bool boolForKey(const QString& key) const;
  // A text, or nothing when the key is absent or holds no text.
  std::optional<QString> stringForKey(const QString& key) const;

  void setObject(const QVariant& value, const QString& key);
  void setBool(bool value, const QString& key);

  // Writes pending changes to disk now (QSettings also does so on its own).
  void sync();

  QString fileName() const;

 private:
  explicit SettingsStore(std::shared_ptr<QSettings> settings) : settings_(std::move(settings)) {}
  std::shared_ptr<QSettings> settings_;
};
