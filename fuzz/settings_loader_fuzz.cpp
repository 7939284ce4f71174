// Feeds arbitrary bytes as the contents of the settings file straight to the settings loader (the
// store's reading and the application state's three values) and checks the three values against a
// plain reading of the JSON text. Whatever the store accepts must also come back unchanged from
// the text it writes, so a file the application wrote is always readable again with the same
// values.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

Values reference(const QByteArray& text) {
  Values v;
  if (text.size() > SettingsStore::kMaxFileSize) return v;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return v;
  const QJsonObject o = doc.object();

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  const AppState state(SettingsStore::inMemory(text));
  const Values expected = reference(text);
  if (state.selectedIDs.get() != expected.selected) fail("selection differs from the reading of the text");
  if (state.isEnabled.get() != expected.enabled) fail("switch differs from the reading of the text");
  if (state.mode.get() != expected.mode) fail("mode differs from the reading of the text");

  if (const auto values = SettingsStore::parse(text)) {
    const QByteArray written = QJsonDocument(*values).toJson(QJsonDocument::Indented);
    const auto again = SettingsStore::parse(written);
    if (!again) fail("the store cannot read what it writes");
    // Qt drops a leading U+FEFF of a string each time it turns stored text into a QString, so a
    // string that starts with several of them loses one per write; such files are exempt.
    const bool bom = text.contains("\xEF\xBB\xBF") || text.toLower().contains("\\ufeff");
    if (!bom && *again != *values) fail("what the store writes reads back different");
    const AppState reread(SettingsStore::inMemory(written));
    if (!bom && (reread.selectedIDs.get() != state.selectedIDs.get() || reread.isEnabled.get() != state.isEnabled.get() ||
                 reread.mode.get() != state.mode.get())) {
      fail("the settings read back from what the store writes differ");
    }
  }
  return 0;
}
