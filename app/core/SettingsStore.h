#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <memory>
#include <optional>

// The user's settings store, with the operations the application relies on.
//
// The store is ~/.config/Trevlo/Trevlo.conf, one JSON object, which keeps value types (array, text,
// boolean, number) across launches the way macOS's user defaults do (there, the store is the
// user defaults of trevlo::macos::settings_domain).
//
// What the user wrote is never lost:
//  - the file is read once at creation, only when it is a regular file, and never more than
//    kMaxFileSize bytes of it; anything else (a FIFO, a directory) counts as no settings, and
//    reading never blocks;
//  - a file that exists but cannot be read as settings (not JSON, JSON with something after it,
//    too large, nested too deeply, not an object, not readable) gives the defaults; before the
//    first setting is written it is moved aside, next to it, as "<name>.unreadable-<time>";
//  - every write reads the file again and changes only the keys the application set, so keys it
//    does not know and edits made meanwhile stay;
//  - the file is replaced atomically (a temporary file in the same folder, then a rename), so a
//    crash or a full disk leaves the previous file whole; a write that fails is logged and tried
//    again with the next change and at `sync`.
// Copies of a store share one state.
class SettingsStore {
 public:
  static constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;

  // The user's standard store.
  static SettingsStore standard();
  // A store kept in the given file (tests, and anyone who wants a private store).
  static SettingsStore atPath(const QString& path);
  // A store that starts from `contents` as if read from a file and is never written anywhere.
  static SettingsStore inMemory(const QByteArray& contents);
  // A store that starts from values already read and is never written anywhere.
  static SettingsStore inMemory(QJsonObject values);

  // The settings in a file's contents: its JSON object, or nothing when the contents are not one
  // JSON object (with only white space around it) of at most kMaxFileSize bytes.
  static std::optional<QJsonObject> parse(const QByteArray& contents, QString* why = nullptr);
  // The file's contents for the given settings (indented JSON, as a person would write it).
  static QByteArray serialize(const QJsonObject& values);

  // An array, or nothing when the key is absent or holds no array.
  std::optional<QVariantList> arrayForKey(const QString& key) const;
  // Whether the key holds any value.
  bool hasObjectForKey(const QString& key) const;
  // A boolean reading of the stored value (false when absent).
  bool boolForKey(const QString& key) const;
  // A text, or nothing when the key is absent or holds no text.
  std::optional<QString> stringForKey(const QString& key) const;
  // A number, or nothing when the key is absent or holds no number.
  std::optional<double> numberForKey(const QString& key) const;

  void setObject(const QVariant& value, const QString& key);
  void setBool(bool value, const QString& key);

  // Writes changes that could not be written yet (a failed write is retried here).
  void sync();

  QString fileName() const;

 private:
  struct Data;
  explicit SettingsStore(std::shared_ptr<Data> data) : d_(std::move(data)) {}
  QJsonValue value(const QString& key) const;
  void store(const QString& key, const QJsonValue& value);
  static void flush(Data& d);

  std::shared_ptr<Data> d_;
};
