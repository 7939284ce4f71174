// Which input devices the service takes while the virtual mouse exists, judged from udevadm
// captures kept under data/touchpad-captures (their README names each source).

#include "touchpad_choice.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using trevlo::vhid_service::is_builtin_touchpad;
using trevlo::vhid_service::touchpad_facts;
using trevlo::vhid_service::usb_port;

std::string read_capture(const std::string& name) {
  std::ifstream in(std::filesystem::path(TREVLO_TOUCHPAD_CAPTURES) / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The paragraph `index` (split at blank lines), or the whole text for -1.
std::string paragraph(const std::string& text, int index) {
  if (index < 0) {
    return text;
  }
  std::vector<std::string> paragraphs(1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      if (!paragraphs.back().empty()) {
        paragraphs.emplace_back();
      }
    } else if (line[0] != '#') {
      paragraphs.back() += line + "\n";
    }
  }
  return index < static_cast<int>(paragraphs.size()) ? paragraphs[index] : std::string();
}

std::optional<unsigned> hex(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::stoul(s, nullptr, 16));
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The text after `key` up to (not including) the first character of `stop`.
std::string after(const std::string& s, const std::string& key, const char* stop) {
  auto at = s.find(key);
  if (at == std::string::npos) {
    return {};
  }
  at += key.size();
  return s.substr(at, s.find_first_of(stop, at) - at);
}

// The bus of a HID id in a device path, "/0018:06CB:8323.0001/".
std::optional<unsigned> bus_in_path(const std::string& text) {
  for (auto at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) {
    if (at >= 5 && text[at - 5] == '/' && text.size() > at + 10 && text[at + 5] == ':' && text[at + 10] == '.') {
      if (auto bus = hex(text.substr(at - 4, 4)); bus && hex(text.substr(at + 1, 4)) && hex(text.substr(at + 6, 4))) {
        return bus;
      }
    }
  }
  return std::nullopt;
}

// What the service reads from udev and sysfs, as far as a capture shows it: the properties (`E:`
// lines or bare KEY=value lines), the input device's bus number (its id/bustype attribute, else
// the bus in the HID id of the device path, udev's LIBINPUT_DEVICE_GROUP or the modalias), and the
// USB devices of an attribute walk, nearest first.
touchpad_facts parse(const std::string& text) {
  touchpad_facts f;
  struct step {
    usb_port port;
    bool usb = false;
  };
  std::vector<step> steps(1);
  std::optional<unsigned> attribute_bus;

  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (contains(line, "looking at device") || contains(line, "looking at parent device")) {
      steps.emplace_back();
    } else if (contains(line, "ATTRS{")) {
      auto key = after(line, "ATTRS{", "}");
      auto value = after(line, "==\"", "\"");
      if (key == "removable") {
        steps.back().port.removable = value;
        steps.back().usb = true;
      } else if (key == "maxchild") {
        steps.back().port.maxchild = static_cast<unsigned>(std::stoul(value));
        steps.back().usb = true;
      } else if (key == "idVendor") {
        steps.back().usb = true;
      } else if (key == "id/bustype") {
        attribute_bus = hex(value);
      }
    } else if (contains(line, "KERNELS==\"usb")) {
      steps.back().usb = true; // a root hub
    } else {
      auto body = line.rfind("E: ", 0) == 0 ? line.substr(3) : line;
      auto eq = body.find('=');
      if (eq != std::string::npos && eq > 0 && body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == eq) {
        f.properties[body.substr(0, eq)] = body.substr(eq + 1);
      }
    }
  }
  for (const auto& s : steps) {
    if (s.usb) {
      f.usb_walk.push_back(s.port);
    }
  }

  if (attribute_bus) {
    f.bustype = attribute_bus;
  } else if (auto bus = bus_in_path(text)) {
    f.bustype = bus;
  } else if (auto group = hex(after(text, "LIBINPUT_DEVICE_GROUP=", "/\n"))) {
    f.bustype = group;
  } else if (auto modalias = hex(after(text, "MODALIAS=input:b", "v\n"))) {
    f.bustype = modalias;
  }
  return f;
}

TEST(TouchpadChoice, TakesOnlyTouchpadsBuiltIntoTheMachine) {
  struct row {
    const char* file;
    int paragraph; // -1: the whole file
    bool taken;
    // What the capture lacks and its source states, added by hand (the README says so too).
    std::map<std::string, std::string> added_properties{};
    std::optional<unsigned> added_bustype{};
    std::vector<usb_port> added_walk{};
  };
  const std::map<std::string, std::string> touchpad{{"ID_INPUT_TOUCHPAD", "1"}};
  const row rows[] = {
      {"i2c-hid-synaptics.txt", -1, true},
      {"i2c-hid-elan-asus-attribute-walk.txt", -1, true, touchpad},
      {"ps2-synaptics.txt", -1, true},
      {"ps2-alps.txt", -1, true},
      {"rmi4-smbus-synaptics.txt", -1, true},
      {"usb-external-touchpad-sanwa.txt", -1, false},
      {"usb-tablet-keyboard-sipodev.txt", -1, false},
      {"usb-detachable-asus-z13.txt", 0, false, touchpad},
      {"usb-detachable-asus-z13.txt", 1, true, touchpad},
      {"usb-detachable-asus-z13.txt", 2, false, touchpad, std::nullopt, {{"removable", 0}, {"unknown", 6}}},
      {"usb-apple-t2-internal.txt", 0, false},
      {"usb-apple-t2-internal.txt", 1, true},
      {"usb-apple-t2-internal.txt", 0, false, {{"ID_INTEGRATION", ""}, {"ID_BUS", "usb"}}, std::nullopt, {{"unknown", 0}, {"unknown", 3}}},
      {"gamepad-ds4-usb-attribute-walk.txt", -1, false, touchpad, 0x03},
      {"hand-usb-bcm5974-fixed.txt", -1, true},
      {"hand-usb-removable-old-hwdb.txt", -1, false},
      {"hand-usb-dock-keyboard.txt", -1, false},
      {"hand-usb-unknown-behind-fixed-hub.txt", -1, true},
      {"hand-usb-unknown-to-root.txt", -1, false},
      {"hand-usb-keyboard-hub.txt", -1, false},
      {"hand-usb-internal-hub.txt", -1, true},
      {"hand-bluetooth-trackpad.txt", -1, false},
      {"hand-uinput-virtual.txt", -1, false},
      {"hand-i2c-integration-external.txt", -1, false},
  };
  for (const auto& r : rows) {
    auto text = paragraph(read_capture(r.file), r.paragraph);
    ASSERT_FALSE(text.empty()) << r.file << " paragraph " << r.paragraph << " is missing";
    auto facts = parse(text);
    for (const auto& [key, value] : r.added_properties) {
      facts.properties[key] = value;
    }
    if (r.added_bustype) {
      facts.bustype = r.added_bustype;
    }
    if (!r.added_walk.empty()) {
      facts.usb_walk = r.added_walk;
    }
    EXPECT_EQ(is_builtin_touchpad(facts), r.taken) << r.file << " paragraph " << r.paragraph;
  }
}

// The same device under every bus the kernel knows of, without udev's verdict: only the buses that
// exist inside a machine are taken, and USB only on a fixed port.
TEST(TouchpadChoice, JudgesTheBusWhenUdevGivesNoVerdict) {
  const std::map<unsigned, bool> expected{{0x03, false}, {0x05, false}, {0x06, false}, {0x11, true},
                                          {0x18, true},  {0x19, true},  {0x1c, true},  {0x1d, true}};
  for (unsigned bus = 0; bus <= 0x20; ++bus) {
    touchpad_facts f{{{"ID_INPUT_TOUCHPAD", "1"}, {"ID_INPUT_TOUCHPAD_INTEGRATION", "internal"}}, bus, {}};
    auto it = expected.find(bus);
    EXPECT_EQ(is_builtin_touchpad(f), it != expected.end() && it->second) << "bus 0x" << std::hex << bus;
  }
  // A uinput device that declares a bus is judged by it: the bus number wins over ID_BUS.
  EXPECT_TRUE(is_builtin_touchpad({{{"ID_INPUT_TOUCHPAD", "1"}, {"ID_BUS", "usb"}}, 0x11, {}}));
  // What is no touchpad, or of which nothing is known (no udevd), is never taken.
  EXPECT_FALSE(is_builtin_touchpad({{{"ID_INPUT_MOUSE", "1"}, {"ID_INTEGRATION", "internal"}}, 0x11, {}}));
  EXPECT_FALSE(is_builtin_touchpad({{{"ID_INPUT_TOUCHPAD", "0"}}, 0x11, {}}));
  EXPECT_FALSE(is_builtin_touchpad({{}, 0x11, {}}));
  EXPECT_FALSE(is_builtin_touchpad({{{"ID_INPUT_TOUCHPAD", "1"}}, std::nullopt, {}}));
  // A fixed mark counts only up a line of fixed ports: a hub on an unknown or removable port anywhere
  // above it is a device of its own (a keyboard's, a dock's). The root hub's own mark says nothing.
  const std::map<std::string, std::string> usb_pad{{"ID_INPUT_TOUCHPAD", "1"}};
  EXPECT_FALSE(is_builtin_touchpad({usb_pad, 0x03, {{"fixed", 0}, {"fixed", 4}, {"unknown", 4}, {"fixed", 4}, {"unknown", 12}}}));
  EXPECT_FALSE(is_builtin_touchpad({usb_pad, 0x03, {{"unknown", 0}, {"fixed", 4}, {"removable", 4}, {"unknown", 12}}}));
  EXPECT_TRUE(is_builtin_touchpad({usb_pad, 0x03, {{"unknown", 0}, {"fixed", 4}, {"fixed", 4}, {"removable", 12}}}));
  // A USB walk whose step up is no hub is not what the kernel builds.
  EXPECT_FALSE(is_builtin_touchpad({{{"ID_INPUT_TOUCHPAD", "1"}}, 0x03, {{"fixed", 0}, {"unknown", 0}}}));
}

} // namespace
