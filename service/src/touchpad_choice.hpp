#pragma once

// Which input devices the service takes while the virtual mouse exists: the built-in touchpads,
// and nothing else. A touchpad behind a port the user can plug into is never taken: muting it
// could leave the user with no pointer at all when that touchpad is the pointing device they chose.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevlo::vhid_service {

// The kernel's bus numbers (linux/input.h).
inline constexpr unsigned bus_usb = 0x03;
inline constexpr unsigned bus_bluetooth = 0x05;
inline constexpr unsigned bus_virtual = 0x06;
inline constexpr unsigned bus_i8042 = 0x11;
inline constexpr unsigned bus_i2c = 0x18;
inline constexpr unsigned bus_host = 0x19;
inline constexpr unsigned bus_spi = 0x1c;
inline constexpr unsigned bus_rmi = 0x1d;

// One USB device on the way from the touchpad up to the root hub, as sysfs shows it: `removable`
// describes the port the device is plugged into ("fixed", "removable", "unknown"; empty when the
// attribute is missing), `maxchild` the number of ports the device itself offers (a hub's is > 0).
struct usb_port {
  std::string removable;
  std::optional<unsigned> maxchild;
};

struct touchpad_facts {
  // udev's properties of the event node (ID_INPUT_TOUCHPAD, ID_INTEGRATION, ID_BUS, ...).
  std::map<std::string, std::string> properties;
  // The kernel's bus number of the input device (sysfs id/bustype), when known.
  std::optional<unsigned> bustype;
  // The USB devices above the input device, nearest first (empty off USB).
  std::vector<usb_port> usb_walk;
};

bool is_builtin_touchpad(const touchpad_facts& facts);

} // namespace trevlo::vhid_service
