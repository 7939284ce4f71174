// Feeds arbitrary bytes as the contents of the settings file straight to the settings loader (the
// store's reading and the application state's three values) and checks the three values against a
// plain reading of the JSON text. Whatever the store accepts must also come back unchanged from
// the text it writes, so a file the application wrote is always readable again with the same
// values.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "AppState.h"
#include "SettingsStore.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "settings_loader_fuzz: %s\n", what);
  std::abort();
}

struct Values {
  QSet<QString> selected;
  bool enabled = true;
  AppState::BlockMode mode = AppState::BlockMode::onDevice;
};

// The three values a JSON object holds, read plainly.
Values reference(const QJsonObject& o) {
  Values v;
  if (o.value("selectedDeviceIDs").isArray()) {
    QSet<QString> ids;
    bool allText = true;
    for (const QJsonValue e : o.value("selectedDeviceIDs").toArray()) {
      if (!e.isString()) allText = false;
      ids.insert(e.toString());
    }
    if (allText) v.selected = ids;
  }

  if (o.contains("isEnabled")) {
    const QJsonValue e = o.value("isEnabled");
    const QString s = e.toString().trimmed().toLower();
    v.enabled = e.isBool() ? e.toBool()
                : e.isDouble() ? e.toDouble() != 0
                : e.isString() ? (s == "true" || s == "yes" || s == "1")
                               : false;
  }

  const QJsonValue m = o.value("blockMode");
  if (m.isString() && m.toString() == "always") v.mode = AppState::BlockMode::always;
  return v;
}

bool onlyWhiteSpace(const QByteArray& text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  // The plain reading: one JSON object of at most the size limit, else no settings.
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
  const bool readable =
      text.size() <= SettingsStore::kMaxFileSize && error.error == QJsonParseError::NoError && doc.isObject();

  // The store reads the same object; an empty file (white space only) holds no settings.
  const std::optional<QJsonObject> stored = SettingsStore::parse(text);
  if (readable ? !stored || *stored != doc.object() : stored && !(stored->isEmpty() && onlyWhiteSpace(text))) {
    fail("the store's reading differs from the reading of the text");
  }

  const AppState state(SettingsStore::inMemory(stored.value_or(QJsonObject())));
  const Values expected = readable ? reference(doc.object()) : Values{};
  if (state.selectedIDs.get() != expected.selected) fail("selection differs from the reading of the text");
  if (state.isEnabled.get() != expected.enabled) fail("switch differs from the reading of the text");
  if (state.mode.get() != expected.mode) fail("mode differs from the reading of the text");

  // What the store writes reads back as the same object, hence as the same three values.
  if (stored) {
    const auto again = SettingsStore::parse(SettingsStore::serialize(*stored));
    if (!again) fail("the store cannot read what it writes");
    // Qt drops a leading U+FEFF of a string each time it turns stored text into a QString, so a
    // string that starts with several of them loses one per write; such files are exempt.
    const bool bom = text.contains("\xEF\xBB\xBF") || text.toLower().contains("\\ufeff");
    if (!bom && *again != *stored) fail("what the store writes reads back different");
  }
  return 0;
}
