/*
 * Turns the selected devices, the listed devices and their activity into a mute decision with its
 * reason, then applies it. `decideMute` works out each device's use, the decision and the earliest
 * moment it can change by itself. `evaluate` feeds the application state into it, writes the flag
 * through the writer, stores the results back into the state and refreshes the UI.
 */
#include "MuteDecision.h"

#include <QDateTime>
#include <algorithm>

bool muteDecision(AppState::BlockMode mode, bool isEnabled, const std::function<bool()>& anySelectedConnected) {
  // The `&&` calls the device check only while the switch is on.
  if (mode == AppState::BlockMode::onDevice) return isEnabled && anySelectedConnected();
  return isEnabled;
}

MuteOutcome decideMute(AppState::BlockMode mode, bool isEnabled, const QSet<QString>& selected,
                       const QList<HIDDeviceInfo>& devices, const DeviceActivity& activity, const InUseRule& rule,
                       qint64 nowMs) {
  using Reason = AppState::MuteReason;
  MuteOutcome out;
  bool counts = false, inUse = false, connected = false;
  for (const HIDDeviceInfo& device : devices) {
    std::optional<qint64> changesAt;
    const DeviceUse use = deviceUse(device, activity, rule, nowMs, &changesAt);
    out.use.insert(device.id, use);
    // Keeps the earliest change moment over every listed device, selected or not.
    if (changesAt) out.recheckAtMs = std::min(out.recheckAtMs.value_or(*changesAt), *changesAt);
    // Use is recorded for every device, but only selected ones feed the decision.
    if (!selected.contains(device.id)) continue;
    counts = counts || use.counts();
    inUse = inUse || use.kind == DeviceUse::Kind::inUse;
    connected = connected || device.connected;
  }

  out.mute = muteDecision(mode, isEnabled, [counts] { return counts; });
  // The switch outranks the mode, and mode `always` outranks device state, so the reason follows
  // that order.
  if (!isEnabled) {
    out.reason = Reason::switchedOff;
  } else if (mode == AppState::BlockMode::always) {
    out.reason = Reason::always;
  } else if (counts) {
    out.reason = inUse ? Reason::selectedInUse : Reason::selectedConnected;
  } else {
    out.reason = connected ? Reason::selectedIdle : Reason::noSelectedConnected;
  }
  return out;
}

std::optional<qint64> evaluate(AppState& state, HelperController& writer, const std::function<void()>& refreshUI,
                               double graceSeconds, std::optional<qint64> nowMs) {
  const InUseRule rule{state.onlyWhileInUse, state.inUseMinutes, graceSeconds};
  MuteOutcome outcome = decideMute(state.mode, state.isEnabled, state.selectedIDs, state.devices, state.activity, rule,
                                   nowMs.value_or(QDateTime::currentMSecsSinceEpoch()));
  // The flag is written before the state is stored; the writer itself skips a word equal to its
  // last successful one.
  writer.set(outcome.mute);
  state.deviceUse = std::move(outcome.use);
  state.reason = outcome.reason;
  state.blocking = outcome.mute;
  if (refreshUI) refreshUI();
  return outcome.recheckAtMs;
}
