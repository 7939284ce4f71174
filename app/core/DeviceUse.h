#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>
#include <optional>

#include "HIDDeviceInfo.h"

// When each device was last used, as the root side reports it (trevlo-activity on Linux).
//
// `known` is false while there is no report to go by: the watcher is not installed or not
// running, or its report cannot be read. The application then cannot tell a mouse at rest from
// one in use, and a connected mouse counts as it did before the "only while I use it" choice
// existed; nobody is told that a mouse is idle when nobody knows.
// `lastInput` maps a device key (HIDDeviceInfo::id) to the Unix time, in whole seconds, of its
// last input; a device without an entry has reported none since the watcher started.
struct DeviceActivity {
  bool known = false;
  QHash<QString, qint64> lastInput;

  friend bool operator==(const DeviceActivity&, const DeviceActivity&) = default;
};

// The rule of the "only while I use it" choice.
struct InUseRule {
  bool enabled = false;       // the user's choice
  double minutes = 10.0;      // how long after its last input a mouse is in use
  double graceSeconds = 2.0;  // the monitor's disconnect grace, which also follows the end of use
};

// What one device is now, for the decision and the settings window.
//
//   disconnected   not connected (its disconnect grace is over); never counts
//   connected      connected, and use does not matter (the choice is off) or cannot be seen
//                  (no activity report); counts, as before the choice existed
//   inUse          connected, and its last input lies less than the minutes plus the grace back;
//                  counts
//   idle           connected, with no input for that long, or none since the watcher started;
//                  does not count
struct DeviceUse {
  enum class Kind { disconnected,
                    connected,
                    inUse,
                    idle };
  Kind kind = Kind::disconnected;
  std::optional<qint64> lastInput;  // inUse and idle: the last input's Unix time, when there was one

  bool counts() const { return kind == Kind::connected || kind == Kind::inUse; }
  friend bool operator==(const DeviceUse&, const DeviceUse&) = default;
};

// The device's use at `nowMs` (Unix time in milliseconds). When its use changes by itself later
// (an in-use mouse becomes idle once its time runs out), `changesAtMs` receives that moment; it is
// left alone otherwise. A last input in the future (the clock set back) counts as the present.
DeviceUse deviceUse(const HIDDeviceInfo& device, const DeviceActivity& activity, const InUseRule& rule, qint64 nowMs,
                    std::optional<qint64>* changesAtMs = nullptr);
