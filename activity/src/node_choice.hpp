#pragma once

// Which input event nodes trevlo-activity reads, and under which identity it reports them. Pure
// functions over what the kernel says about a node (its capability bitmaps and ids), so they are
// tested from captures.
//
// What is read: a pointer's node, one with relative X or Y motion or a pointer's button
// (BTN_LEFT to BTN_TASK). What is never read, checked in this order:
//  - a node that can type: any letter, digit (main row or keypad) or space key. A keyboard with a
//    built-in pointer is judged by its pointer node alone; its keyboard node is never opened.
//  - a touchpad, as udev's input_id tells one (absolute X and Y with BTN_TOOL_FINGER and no pen):
//    a touchpad is not a mouse, even one with a click button;
//  - anything else that is not a pointer (touchscreens, tablets without buttons, game pads,
//    switches, a keyboard's media keys and its wheel-only consumer node).
// The identity (is_virtual_mouse) leaves out the service's own virtual mouse.
//
// The identity is what the application keys a device by: HID_ID and HID_NAME of the node's HID
// device (its nearest parent in the subsystem "hid"). A node without a HID parent (a PS/2 mouse, a
// device made through uinput) never appears in the application's list, which holds HID devices
// only; it is given the identity its own ids would give it as a HID device, the input device's
// bus, vendor and product in the kernel's HID_ID form and its name as HID_NAME, so that the line
// names it the same way should the application come to list it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevlo::activity {

// A kernel bitmap as sysfs shows it (capabilities/key, capabilities/rel, ...): hexadecimal words of
// `word_bits` bits (the kernel's long), most significant first, separated by single spaces. Word 0
// of the result holds bits 0 to 63. Nullopt when the text is not such a list.
std::optional<std::vector<std::uint64_t>> parse_bitmap(std::string_view text, unsigned word_bits);

bool has_bit(const std::vector<std::uint64_t>& bits, unsigned bit);

struct node_capabilities {
  std::vector<std::uint64_t> key, rel, abs, prop;
};

enum class node_kind {
  pointer,       // read
  typing_keys,   // not read: it reports letter, digit or space keys
  touchpad,      // not read
  not_a_pointer, // not read
};

node_kind judge(const node_capabilities& caps);

// A word for logs and --list: "pointer", "typing-keys", "touchpad", "not-a-pointer".
const char* describe(node_kind kind);

struct identity {
  std::string hid_id;  // "0003:0000046D:0000C077"
  std::string name;

  friend auto operator<=>(const identity&, const identity&) = default;
};

// From the HID parent's HID_ID and HID_NAME (a missing HID_NAME is empty). HID_ID is taken in the
// kernel's form only (three upper-case hexadecimal fields of 4, 8 and 8 digits); nullopt otherwise,
// or when the name could not be written into the activity file (a control byte, more than 127
// bytes).
std::optional<identity> identity_from_hid(std::string_view hid_id, std::string_view hid_name);

// HID_ID and HID_NAME out of a HID device's uevent text ("KEY=value" lines, as sysfs shows it); a
// field that is missing is empty.
struct hid_fields {
  std::string hid_id;
  std::string hid_name;
};
hid_fields hid_fields_from_uevent(std::string_view uevent);

// For a node without a HID parent: the input device's bus, vendor and product (sysfs id/*, 16-bit
// numbers) and its name. Nullopt when the name could not be written into the activity file.
std::optional<identity> identity_from_input(unsigned bus, unsigned vendor, unsigned product, std::string_view name);

// The virtual mouse of trevlo-vhid-service (common's trevlo/virtual_mouse.hpp).
bool is_virtual_mouse(const identity& id);

// What is known of one event node, and whether it is read.
struct node_report {
  std::string syspath;
  std::string devnode;
  node_kind kind = node_kind::not_a_pointer;
  std::optional<identity> id;  // none: a name the activity file cannot hold
  bool virtual_mouse = false;

  bool read() const { return kind == node_kind::pointer && id && !virtual_mouse; }
  // "read", "typing-keys", "touchpad", "not-a-pointer", "virtual-mouse" or "unnamed".
  const char* verdict() const;
  // "<devnode> <verdict> <hid-id> <name>", the identity shown as "-" when there is none.
  std::string line() const;
};

// The verdict on a node from its capabilities and identity (syspath and devnode left empty).
node_report judge_node(const node_capabilities& caps, std::optional<identity> id);

}  // namespace trevlo::activity
