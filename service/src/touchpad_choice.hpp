#pragma once

// Which input devices the service takes while the virtual mouse exists: the built-in touchpads,
// and nothing else.

#include <map>
#include <optional>
#include <string>

namespace trevlo::vhid_service {

// The kernel's bus numbers (linux/input.h) that mark a device the user plugged in.
inline constexpr unsigned bus_usb = 0x03;
inline constexpr unsigned bus_bluetooth = 0x05;

// `properties` are udev's properties of an event node (ID_INPUT_TOUCHPAD, ID_INPUT_TOUCHPAD_INTEGRATION,
// ID_BUS, ...); `bustype` is the kernel's bus number of the input device (sysfs id/bustype), when
// known.
//
// A built-in touchpad is one that udev marks ID_INPUT_TOUCHPAD=1 and either
// ID_INPUT_TOUCHPAD_INTEGRATION=internal or, without that property, sits on a bus other than USB
// and Bluetooth (ID_BUS when udev named it, the kernel's bus number otherwise). A device whose bus
// cannot be told is not taken.
bool is_builtin_touchpad(const std::map<std::string, std::string>& properties, std::optional<unsigned> bustype);

} // namespace trevlo::vhid_service
