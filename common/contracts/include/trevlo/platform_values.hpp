#pragma once

// What differs between the platforms and is only a value: paths, identifiers, tool names, key
// codes. Every program takes its platform's values from here (through trevlo/this_platform.hpp,
// which the build generates for TREVLO_PLATFORM); code that differs lives in the platform's own
// folder (app/platform/<platform>/). A port to another platform adds its values here and its
// folder there.

#include <cstdint>

namespace trevlo {

struct platform_values {
  // The mute flag file that the application writes and the helper follows.
  const char* state_file;
  // Where the virtual HID device service listens: the directory and the socket's name in it.
  const char* vhid_socket_directory;
  const char* vhid_socket_name;
  // Whether the text table shows its macOS variants (the hot key's modifier, what driver
  // activation does) rather than the Linux ones.
  bool macos_texts;
  // Whether the status item's menu bar opens its menu on a click by itself and tints a template
  // icon (black on transparency) for its light or dark look; otherwise a tray host shows the icon
  // as drawn, on a panel of any colour, and opens the menu only on the secondary button.
  bool menu_bar_status_item;
};

inline constexpr platform_values linux_values{
    .state_file = "/run/trevlo/state",
    .vhid_socket_directory = "/run/trevlo-vhid/rootonly",
    .vhid_socket_name = "vhid.sock",
    .macos_texts = false,
    .menu_bar_status_item = false,
};

inline constexpr platform_values macos_values{
    .state_file = "/Library/Application Support/trevlo/state",
    .vhid_socket_directory = "/Library/Application Support/org.pqrs/tmp/rootonly",
    .vhid_socket_name = "karabiner_virtual_hid_device_service.sock",
    .macos_texts = true,
    .menu_bar_status_item = true,
};

// The application's macOS-only values, for app/platform/macos/.
namespace macos {

// The global hot key's registration with the Carbon event manager: Ctrl+Opt+T.
struct hotkey {
  static constexpr std::uint32_t key_code = 17;            // kVK_ANSI_T
  static constexpr std::uint32_t modifiers = 0x1800;       // controlKey | optionKey
  static constexpr std::uint32_t signature = 0x54475244;   // 'TGRD'
  static constexpr std::uint32_t id = 1;
  static constexpr std::uint32_t event_class = 0x6B657962; // 'keyb', kEventClassKeyboard
  static constexpr std::uint32_t event_kind = 5;           // kEventHotKeyPressed
  static constexpr std::uint32_t options = 0;
};

// The virtual HID driver, an outside party's system extension: checked with the system's extension
// tool (active when one line of its output holds the identifier, "activated" and "enabled") and
// activated by the outside manager application.
struct driver {
  static constexpr char status_tool[] = "/usr/bin/systemextensionsctl";
  static constexpr char status_argument[] = "list";
  static constexpr char extension_identifier[] = "org.pqrs.Karabiner-DriverKit-VirtualHIDDevice";
  static constexpr char activated_word[] = "activated";
  static constexpr char enabled_word[] = "enabled";
  static constexpr char manager[] =
      "/Applications/.Karabiner-VirtualHIDDevice-Manager.app/Contents/MacOS/Karabiner-VirtualHIDDevice-Manager";
  static constexpr char force_activate_word[] = "forceActivate";
  static constexpr char activate_word[] = "activate";
};

// The settings store: the user defaults of this domain.
inline constexpr char settings_domain[] = "Trevlo";

} // namespace macos

} // namespace trevlo
