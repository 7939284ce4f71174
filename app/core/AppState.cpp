/*
 * Maps the block mode to and from its stored text, keeps one shared instance on the standard
 * store, and moves settings between the store and the published fields. The constructor reads each
 * key and keeps the field's default when the key is absent or its value unusable; each save method
 * writes its fields back.
 */
#include "AppState.h"

#include <QStringList>

QString AppState::rawValue(BlockMode mode) {
  // Any mode other than always is written as onDevice, the text that blockModeFromRawValue reads
  // back.
  return mode == BlockMode::always ? QStringLiteral("always") : QStringLiteral("onDevice");
}

std::optional<AppState::BlockMode> AppState::blockModeFromRawValue(const QString& raw) {
  if (raw == QLatin1String("always")) return BlockMode::always;
  if (raw == QLatin1String("onDevice")) return BlockMode::onDevice;
  return std::nullopt;
}

AppState& AppState::shared() {
  static AppState instance(SettingsStore::standard());
  return instance;
}

AppState::AppState(SettingsStore store) : defaults_(std::move(store)) {
  // A single element that is not text discards the whole stored selection.
  if (const auto stored = defaults_.arrayForKey(kSelected)) {
    QSet<QString> ids;
    bool allText = true;
    for (const QVariant& element : *stored) {
      if (element.typeId() != QMetaType::QString) {
        allText = false;
        break;
      }
      ids.insert(element.toString());
    }
    if (allText) selectedIDs = ids;
  }

  if (defaults_.hasObjectForKey(kEnabled)) isEnabled = defaults_.boolForKey(kEnabled);

  if (const auto text = defaults_.stringForKey(kMode)) {
    if (const auto m = blockModeFromRawValue(*text)) mode = *m;
  }

  if (defaults_.hasObjectForKey(kOnlyWhileInUse)) onlyWhileInUse = defaults_.boolForKey(kOnlyWhileInUse);
  // A stored 0 or 75 fails acceptsInUseMinutes and the default of 10 stays; 0.5 is taken.
  if (const auto minutes = defaults_.numberForKey(kInUseMinutes); minutes && acceptsInUseMinutes(*minutes)) {
    inUseMinutes = *minutes;
  }
}

void AppState::saveSelected() {
  const QSet<QString>& ids = selectedIDs;
  defaults_.setObject(QStringList(ids.begin(), ids.end()), kSelected);
}

void AppState::saveMode() { defaults_.setObject(rawValue(mode), kMode); }

void AppState::saveInUse() {
  defaults_.setBool(onlyWhileInUse, kOnlyWhileInUse);
  defaults_.setObject(inUseMinutes.get(), kInUseMinutes);
}

// A selected id with no listed device, or with only a disconnected one, does not count; an empty
// selection gives false.
bool AppState::anySelectedConnected() const {
  const QSet<QString>& selected = selectedIDs;
  const QList<HIDDeviceInfo>& list = devices;
  for (const HIDDeviceInfo& d : list) {
    if (selected.contains(d.id) && d.connected) return true;
  }
  return false;
}
