#include "touchpad_choice.hpp"

namespace trevlo::vhid_service {

namespace {

const std::string* find(const std::map<std::string, std::string>& properties, const char* key) {
  auto it = properties.find(key);
  return it == properties.end() ? nullptr : &it->second;
}

} // namespace

bool is_builtin_touchpad(const std::map<std::string, std::string>& properties, std::optional<unsigned> bustype) {
  auto touchpad = find(properties, "ID_INPUT_TOUCHPAD");
  if (!touchpad || *touchpad != "1") {
    return false;
  }

  if (auto integration = find(properties, "ID_INPUT_TOUCHPAD_INTEGRATION")) {
    return *integration == "internal";
  }

  if (auto bus = find(properties, "ID_BUS"); bus && !bus->empty()) {
    return *bus != "usb" && *bus != "bluetooth";
  }
  if (bustype) {
    return *bustype != bus_usb && *bustype != bus_bluetooth;
  }
  return false;
}

} // namespace trevlo::vhid_service
