#include "touchpad_choice.hpp"

namespace trevlo::vhid_service {

namespace {

const std::string* find(const std::map<std::string, std::string>& properties, const char* key) {
  auto it = properties.find(key);
  return it == properties.end() ? nullptr : &it->second;
}

// udev names a few buses in ID_BUS; the kernel's number is used when it is known.
std::optional<unsigned> bus_of(const touchpad_facts& facts) {
  if (facts.bustype) {
    return facts.bustype;
  }
  auto bus = find(facts.properties, "ID_BUS");
  if (!bus) {
    return std::nullopt;
  }
  static const std::map<std::string, unsigned> names{
      {"usb", bus_usb}, {"bluetooth", bus_bluetooth}, {"i8042", bus_i8042}, {"i2c", bus_i2c}, {"rmi", bus_rmi}, {"spi", bus_spi}};
  auto it = names.find(*bus);
  return it == names.end() ? std::nullopt : std::optional<unsigned>(it->second);
}

// A USB touchpad is built in only when the port it hangs on is soldered in, as the firmware reports
// it through sysfs `removable`, and so is every port between it and the machine:
//  - "unknown" or no mark: the port of the hub it hangs on decides, and so on upwards, until a mark
//    is found. A walk that reaches the root hub without one cannot tell, and an external touchpad
//    in a desktop's unmarked socket looks exactly like that, so it is not taken. (Built-in pads on
//    such machines, the T2 MacBooks for example, are named internal by udev's hwdb, where
//    ID_INTEGRATION exists.)
//  - "removable": a socket the user plugs into. Not taken.
//  - "fixed": a port inside the device it belongs to. That device is the machine only when every
//    hub above it, up to the root hub, sits on a fixed port too: a keyboard with a hub of its own,
//    or a dock, marks its inner ports fixed as well (the USB specification asks for that), yet
//    hangs on a port marked removable or unknown. The root hub (the last step) sits on no port.
//  - A step up that is not a hub means the walk is not what the kernel builds; not taken.
bool usb_port_is_fixed(const std::vector<usb_port>& walk) {
  bool fixed = false;
  for (size_t i = 0; i < walk.size(); ++i) {
    const auto& step = walk[i];
    if (i > 0 && step.maxchild && *step.maxchild == 0) {
      return false;
    }
    if (i > 0 && i + 1 == walk.size()) {
      break; // the root hub
    }
    if (fixed ? step.removable != "fixed" : step.removable == "removable") {
      return false;
    }
    fixed = fixed || step.removable == "fixed";
  }
  return fixed;
}

} // namespace

// The decision, in order:
//  1. Only what udev marks ID_INPUT_TOUCHPAD=1 is a touchpad at all.
//  2. ID_INTEGRATION, where udev sets it (systemd 260 and later), is udev's own verdict from the
//     same port rule as below plus the hwdb's corrections for machines whose firmware marks ports
//     wrongly; it is trusted as it stands.
//  3. Without it (Debian 12 and 13), ID_INPUT_TOUCHPAD_INTEGRATION is not trusted: that older hwdb
//     calls every USB touchpad internal but for a handful of vendors. The kernel's bus decides:
//     Bluetooth and the virtual bus (BUS_VIRTUAL; a uinput device that declares another bus is
//     judged by that bus) are outside the machine; USB goes by its ports (usb_port_is_fixed);
//     i8042/PS/2, I2C (I2C-HID, SMBus), RMI4, SPI and the host bus only exist inside a machine.
//     Any other bus, or none that can be told, is not taken.
bool is_builtin_touchpad(const touchpad_facts& facts) {
  auto touchpad = find(facts.properties, "ID_INPUT_TOUCHPAD");
  if (!touchpad || *touchpad != "1") {
    return false;
  }

  if (auto integration = find(facts.properties, "ID_INTEGRATION"); integration && !integration->empty()) {
    return *integration == "internal";
  }

  auto bus = bus_of(facts);
  if (!bus) {
    return false;
  }
  switch (*bus) {
    case bus_usb:
      return usb_port_is_fixed(facts.usb_walk);
    case bus_i8042:
    case bus_i2c:
    case bus_rmi:
    case bus_spi:
    case bus_host:
      return true;
    default:
      return false;
  }
}

} // namespace trevlo::vhid_service
