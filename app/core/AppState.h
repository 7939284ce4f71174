#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <optional>

#include "HIDDeviceInfo.h"
#include "Observable.h"
#include "SettingsStore.h"

// The application's settings and mute decision state. Main thread only.
class AppState {
 public:
  enum class BlockMode { always, onDevice };
  static QString rawValue(BlockMode mode);
  // Exact, case-sensitive: "always" or "onDevice"; anything else gives no mode.
  static std::optional<BlockMode> blockModeFromRawValue(const QString& raw);

  // The one instance, on the user's standard settings store, created on first use.
  static AppState& shared();

  // Loads the three settings from `store`; loading writes nothing back.
  explicit AppState(SettingsStore store);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  ObjectWillChange objectWillChange;

  Published<QList<HIDDeviceInfo>> devices{objectWillChange, {}};
  Published<QSet<QString>> selectedIDs{objectWillChange, {}};
  Published<bool> isEnabled{objectWillChange, true};
  Published<BlockMode> mode{objectWillChange, BlockMode::onDevice};
  Published<bool> blocking{objectWillChange, false};

  static inline const QString kSelected = QStringLiteral("selectedDeviceIDs");
  static inline const QString kEnabled = QStringLiteral("isEnabled");
  static inline const QString kMode = QStringLiteral("blockMode");

  SettingsStore& defaults() { return defaults_; }

  // Stores `selectedIDs` as an array of texts; the order carries no meaning.
  void saveSelected();
  // Stores the text of `mode`.
  void saveMode();
  // Some listed device is selected and connected.
  bool anySelectedConnected() const;

 private:
  SettingsStore defaults_;
};
