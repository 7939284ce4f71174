#include "DeviceUse.h"

#include <algorithm>
#include <cmath>

DeviceUse deviceUse(const HIDDeviceInfo& device, const DeviceActivity& activity, const InUseRule& rule, qint64 nowMs,
                    std::optional<qint64>* changesAtMs) {
  using Kind = DeviceUse::Kind;
  if (!device.connected) return {Kind::disconnected, std::nullopt};
  if (!rule.enabled || !activity.known) return {Kind::connected, std::nullopt};

  const auto found = activity.lastInput.constFind(device.id);
  if (found == activity.lastInput.constEnd()) return {Kind::idle, std::nullopt};
  // A time in the future (the clock was set back since) is taken as the present; this also keeps
  // the arithmetic below in range for any number the report may hold.
  const qint64 last = std::min(*found, nowMs / 1000);
  // The mouse stops counting once its minutes have passed without input, and the decision follows
  // after the grace of a disconnection; the window shows it in use until the decision lets go.
  const qint64 span = std::llround(std::max(0.0, rule.minutes) * 60000.0 + std::max(0.0, rule.graceSeconds) * 1000.0);
  const qint64 endsAtMs = last * 1000 + span;
  if (nowMs < endsAtMs) {
    if (changesAtMs) *changesAtMs = endsAtMs;
    return {Kind::inUse, last};
  }
  return {Kind::idle, last};
}
