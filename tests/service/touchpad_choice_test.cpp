// Which input devices the service takes while the virtual mouse exists.

#include "touchpad_choice.hpp"

#include <gtest/gtest.h>

namespace {

using trevlo::vhid_service::is_builtin_touchpad;

TEST(TouchpadChoice, TakesBuiltInTouchpadsOnly) {
  struct case_t {
    const char* what;
    std::map<std::string, std::string> properties;
    std::optional<unsigned> bustype;
    bool taken;
  };
  const std::map<std::string, std::string> touchpad{{"ID_INPUT", "1"}, {"ID_INPUT_TOUCHPAD", "1"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto p = touchpad;
    for (auto& [k, v] : extra) {
      p[k] = v;
    }
    return p;
  };
  const case_t cases[] = {
      {"PS/2 touchpad, marked internal", with({{"ID_BUS", "i8042"}, {"ID_INPUT_TOUCHPAD_INTEGRATION", "internal"}}), 0x11, true},
      {"I2C touchpad, marked internal", with({{"ID_INPUT_TOUCHPAD_INTEGRATION", "internal"}}), 0x18, true},
      {"USB touchpad that udev marks internal (built into the laptop)", with({{"ID_BUS", "usb"}, {"ID_INPUT_TOUCHPAD_INTEGRATION", "internal"}}), 0x03, true},
      {"USB touchpad marked external", with({{"ID_BUS", "usb"}, {"ID_INPUT_TOUCHPAD_INTEGRATION", "external"}}), 0x03, false},
      {"Bluetooth touchpad marked external", with({{"ID_BUS", "bluetooth"}, {"ID_INPUT_TOUCHPAD_INTEGRATION", "external"}}), 0x05, false},
      {"unmarked touchpad on i8042 (no ID_BUS)", touchpad, 0x11, true},
      {"unmarked touchpad on I2C", touchpad, 0x18, true},
      {"unmarked touchpad on USB", touchpad, 0x03, false},
      {"unmarked touchpad on Bluetooth", touchpad, 0x05, false},
      {"unmarked touchpad, ID_BUS usb wins over a stray bus number", with({{"ID_BUS", "usb"}}), 0x11, false},
      {"unmarked touchpad, ID_BUS rmi", with({{"ID_BUS", "rmi"}}), std::nullopt, true},
      {"unmarked touchpad whose bus cannot be told", touchpad, std::nullopt, false},
      {"the virtual mouse (USB mouse)", {{"ID_INPUT", "1"}, {"ID_INPUT_MOUSE", "1"}}, 0x03, false},
      {"a PS/2 mouse", {{"ID_INPUT", "1"}, {"ID_INPUT_MOUSE", "1"}, {"ID_BUS", "i8042"}}, 0x11, false},
      {"a built-in keyboard", {{"ID_INPUT", "1"}, {"ID_INPUT_KEYBOARD", "1"}}, 0x11, false},
      {"ID_INPUT_TOUCHPAD other than 1", {{"ID_INPUT", "1"}, {"ID_INPUT_TOUCHPAD", "0"}}, 0x11, false},
      {"nothing known (no udevd)", {}, 0x11, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_builtin_touchpad(c.properties, c.bustype), c.taken) << c.what;
  }
}

} // namespace
