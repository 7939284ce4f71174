#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <functional>
#include <optional>

#include "AppState.h"
#include "DeviceUse.h"
#include "HelperController.h"

// The mute decision: in mode `always` the switch alone; in mode `onDevice` the switch and a
// selected device counting (asked only when the switch is on).
bool muteDecision(AppState::BlockMode mode, bool isEnabled, const std::function<bool()>& anySelectedConnected);

// The decision with what it rests on. A selected device counts while it is connected and, with the
// "only while I use it" rule on and an activity report to go by, while it is in use (DeviceUse.h).
// With the rule off, or in mode `always`, this is muteDecision over "connected".
struct MuteOutcome {
  bool mute = false;
  AppState::MuteReason reason = AppState::MuteReason::noSelectedConnected;
  QHash<QString, DeviceUse> use;      // every listed device, by device key
  std::optional<qint64> recheckAtMs;  // the next moment (Unix ms) at which the outcome can change by itself
};
MuteOutcome decideMute(AppState::BlockMode mode, bool isEnabled, const QSet<QString>& selected,
                       const QList<HIDDeviceInfo>& devices, const DeviceActivity& activity, const InUseRule& rule,
                       qint64 nowMs);

// Decides at `nowMs`, writes the flag file through `writer`, stores the device use, the reason and
// the result in `blocking` (also when they are unchanged) and refreshes the status item. Returns
// the moment at which the decision must be made again although nothing is reported in between (an
// in-use mouse running out of time), or nothing. The application delegate's `evaluate` is this call
// with the monitor's disconnect grace, arming one timer for that moment.
std::optional<qint64> evaluate(AppState& state, HelperController& writer, const std::function<void()>& refreshUI,
                               double graceSeconds = 2.0, std::optional<qint64> nowMs = std::nullopt);
