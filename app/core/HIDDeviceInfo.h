#pragma once

#include <QString>

// One user-visible input device: `id` is the device key ("Product#VendorID:ProductID"),
// which also names the device model in the user's selection.
struct HIDDeviceInfo {
  QString id;
  QString name;
  bool connected = false;

  friend bool operator==(const HIDDeviceInfo&, const HIDDeviceInfo&) = default;
};
