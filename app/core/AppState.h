#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <optional>

#include "DeviceUse.h"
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

  // Why the last decision came out as it did (the settings window says it in words).
  enum class MuteReason {
    switchedOff,          // the switch is off
    always,               // mode always, switch on
    selectedConnected,    // mode onDevice: a selected device is connected (use does not matter, or cannot be seen)
    selectedInUse,        // mode onDevice: a selected device is in use
    selectedIdle,         // mode onDevice: selected devices are connected, but none is in use
    noSelectedConnected,  // mode onDevice: no selected device is connected
  };

  // The one instance, on the user's standard settings store, created on first use.
  static AppState& shared();

  // Loads the settings from `store`; loading writes nothing back.
  explicit AppState(SettingsStore store);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  ObjectWillChange objectWillChange;

  Published<QList<HIDDeviceInfo>> devices{objectWillChange, {}};
  Published<QSet<QString>> selectedIDs{objectWillChange, {}};
  Published<bool> isEnabled{objectWillChange, true};
  Published<BlockMode> mode{objectWillChange, BlockMode::onDevice};
  Published<bool> blocking{objectWillChange, false};

  // "Count the mouse only while I use it": in mode onDevice a selected mouse then counts while it
  // is connected and has reported input within the last `inUseMinutes` minutes (see DeviceUse.h).
  // Off by default; a settings file without the keys behaves as before the choice existed.
  Published<bool> onlyWhileInUse{objectWillChange, false};
  // The settings window offers whole minutes from 1 to 60; the file may also hold a fraction
  // (more than 0, at most 60) so that a test can make the time short. Anything else loads 10.
  Published<double> inUseMinutes{objectWillChange, kDefaultInUseMinutes};

  // When each device was last used, as the platform's activity source last reported it.
  Published<DeviceActivity> activity{objectWillChange, {}};
  // Written by `evaluate` with `blocking`: each listed device's use (by device key) and why the
  // decision is what it is.
  Published<QHash<QString, DeviceUse>> deviceUse{objectWillChange, {}};
  Published<MuteReason> reason{objectWillChange, MuteReason::noSelectedConnected};

  static inline const QString kSelected = QStringLiteral("selectedDeviceIDs");
  static inline const QString kEnabled = QStringLiteral("isEnabled");
  static inline const QString kMode = QStringLiteral("blockMode");
  static inline const QString kOnlyWhileInUse = QStringLiteral("onlyWhileInUse");
  static inline const QString kInUseMinutes = QStringLiteral("inUseMinutes");

  static constexpr double kDefaultInUseMinutes = 10.0;
  static constexpr int kMinInUseMinutes = 1;  // the window's range
  static constexpr int kMaxInUseMinutes = 60;
  // Whether a stored number of minutes is taken as it is.
  static bool acceptsInUseMinutes(double minutes) { return minutes > 0.0 && minutes <= kMaxInUseMinutes; }

  SettingsStore& defaults() { return defaults_; }

  // Stores `selectedIDs` as an array of texts; the order carries no meaning.
  void saveSelected();
  // Stores the text of `mode`.
  void saveMode();
  // Stores `onlyWhileInUse` (a boolean) and `inUseMinutes` (a number).
  void saveInUse();
  // Some listed device is selected and connected.
  bool anySelectedConnected() const;

 private:
  SettingsStore defaults_;
};
