// Which event nodes trevlo-activity reads, from capabilities as the kernel shows them in sysfs (and
// in /proc/bus/input/devices, whose "B:" lines are the same bitmaps).
//
// Real captures: the Logitech mouse from a 32-bit kernel's /proc/bus/input/devices posted at
// https://e-com-net.com/article/4629683.htm; the ELAN and SIPODEV touchpads from the service's
// touchpad captures (tests/service/data/touchpad-captures: i2c-hid-elan-asus-attribute-walk.txt and
// usb-tablet-keyboard-sipodev.txt, sources in their README); the AT keyboard as every PC kernel
// lists its "AT Translated Set 2 keyboard". The rows marked "built" are made in the same format
// from the codes such a device declares.

#include "node_choice.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace trevlo::activity;

struct capture {
  const char* key = "0";
  const char* rel = "0";
  const char* abs = "0";
  const char* prop = "0";
  unsigned word_bits = 64;
};

node_capabilities parse(const capture& c) {
  auto bits = [&](const char* text) {
    auto b = parse_bitmap(text, c.word_bits);
    EXPECT_TRUE(b) << text;
    return b.value_or(std::vector<std::uint64_t>{});
  };
  return {bits(c.key), bits(c.rel), bits(c.abs), bits(c.prop)};
}

const identity usb_mouse{"0003:0000046D:0000C019", "Logitech USB Optical Mouse"};
constexpr const char* at_keyboard_keys = "402000000 3803078f800d001 feffffdfffefffff fffffffffffffffe";

TEST(NodeChoice, WhichNodesAreRead) {
  struct row {
    const char* what;
    capture caps;
    std::optional<identity> id;
    const char* verdict;
  };
  const std::vector<row> rows{
      {"USB mouse (real, 32-bit kernel): buttons and REL X/Y/wheels",
       {.key = "ff0000 0 0 0 0 0 0 0 0", .rel = "143", .word_bits = 32}, usb_mouse, "read"},
      {"REL only (built: a trackball's motion node)", {.rel = "3"}, usb_mouse, "read"},
      {"buttons only (built: a receiver's button node)", {.key = "70000 0 0 0 0"}, usb_mouse, "read"},
      {"absolute pointer with buttons (built: a VM's tablet mouse)", {.key = "70000 0 0 0 0", .rel = "100", .abs = "3"},
       usb_mouse, "read"},
      {"AT keyboard (real)", {.key = at_keyboard_keys, .rel = "0"}, usb_mouse, "typing-keys"},
      {"keyboard with its pointer in the same node (built): letter keys and REL",
       {.key = "70000 402000000 3803078f800d001 feffffdfffefffff fffffffffffffffe", .rel = "3"}, usb_mouse,
       "typing-keys"},
      {"that keyboard's pointer in a node of its own (built)", {.key = "1f0000 0 0 0 0", .rel = "1943"}, usb_mouse, "read"},
      {"mouse whose side buttons type digits (built)", {.key = "70000 0 0 0 ffe", .rel = "3"}, usb_mouse, "typing-keys"},
      {"a keyboard's media keys with a wheel (built)", {.key = "e000000000000 0", .rel = "40"}, usb_mouse,
       "not-a-pointer"},
      {"I2C-HID clickpad, ELAN (real)", {.key = "e520 10000 0 0 0 0", .abs = "2e0800000000003"}, usb_mouse, "touchpad"},
      {"2-in-1 keyboard's touchpad, SIPODEV (real)", {.key = "e420 10000 0 0 0 0", .abs = "260800000000003"}, usb_mouse,
       "touchpad"},
      {"touchscreen (built): absolute, BTN_TOUCH, direct", {.key = "400 0 0 0 0 0", .abs = "3", .prop = "2"}, usb_mouse,
       "not-a-pointer"},
      {"the service's virtual mouse (its uinput capabilities)", {.key = "70000 0 0 0 0", .rel = "143"},
       identity{"0003:00001209:00007E70", "Trevlo virtual mouse"}, "virtual-mouse"},
      {"a mouse of the same ids under another name is a user's", {.key = "70000 0 0 0 0", .rel = "143"},
       identity{"0003:00001209:00007E70", "Some mouse"}, "read"},
      {"a pointer whose name the file cannot hold", {.rel = "3"}, std::nullopt, "unnamed"},
  };
  for (const auto& r : rows) {
    const node_report report = judge_node(parse(r.caps), r.id);
    EXPECT_STREQ(report.verdict(), r.verdict) << r.what;
    EXPECT_EQ(report.read(), std::string(r.verdict) == "read") << r.what;
  }
}

TEST(NodeChoice, BitmapsAsSysfsWritesThem) {
  // Word 0 is the last one written; a 32-bit kernel's words pair up into 64-bit ones.
  EXPECT_EQ(parse_bitmap("1 0", 64), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(parse_bitmap("1 80000000", 32), (std::vector<std::uint64_t>{0x180000000ULL}));
  EXPECT_EQ(parse_bitmap("ffffffffffffffff", 64), (std::vector<std::uint64_t>{~0ULL}));
  for (const char* bad : {"", " ", "1 ", " 1", "1  2", "x", "-1", "0x10", "10000000000000000"}) {
    EXPECT_FALSE(parse_bitmap(bad, 64)) << '"' << bad << '"';
  }
  EXPECT_FALSE(parse_bitmap("100000000", 32));
  EXPECT_TRUE(has_bit(*parse_bitmap("1 0", 64), 64));
  EXPECT_FALSE(has_bit(*parse_bitmap("1 0", 64), 128));
}

TEST(NodeChoice, IdentityIsWhatTheApplicationKeysBy) {
  // A HID device: its HID_ID and HID_NAME as the kernel gives them.
  EXPECT_EQ(identity_from_hid("0003:0000046D:0000C019", "Logitech USB Optical Mouse"), usb_mouse);
  EXPECT_EQ(identity_from_hid("0005:0000046D:0000B023", ""), (identity{"0005:0000046D:0000B023", ""}));
  EXPECT_FALSE(identity_from_hid("0003:0000046d:0000c019", "m"));  // not the kernel's form
  EXPECT_FALSE(identity_from_hid("3:46D:C019", "m"));
  EXPECT_FALSE(identity_from_hid("0003:0000046D:0000C019", "line\nbreak"));
  EXPECT_FALSE(identity_from_hid("0003:0000046D:0000C019", std::string(128, 'n')));

  // The fields as the kernel writes a HID device's uevent (the VM's uhid mouse, bound).
  const auto fields = hid_fields_from_uevent(
      "DRIVER=hid-generic\nHID_ID=0003:00001234:00005678\nHID_NAME=Trevlo VM Mouse\nHID_PHYS=usb-trevlo-vm-1/input0\n"
      "HID_UNIQ=TVM0001\nMODALIAS=hid:b0003g0001v00001234p00005678");
  EXPECT_EQ(identity_from_hid(fields.hid_id, fields.hid_name), (identity{"0003:00001234:00005678", "Trevlo VM Mouse"}));
  EXPECT_EQ(hid_fields_from_uevent("HID_UNIQ=x\n").hid_id, "");

  // Without a HID parent: the input device's own ids, in the same form.
  EXPECT_EQ(identity_from_input(0x03, 0x1234, 0x5678, "Trevlo VM USB Mouse"),
            (identity{"0003:00001234:00005678", "Trevlo VM USB Mouse"}));
  EXPECT_EQ(identity_from_input(0x11, 0x2, 0xa, "TPPS/2 IBM TrackPoint"),
            (identity{"0011:00000002:0000000A", "TPPS/2 IBM TrackPoint"}));
  EXPECT_FALSE(identity_from_input(0x03, 1, 2, "bell\x07"));

  EXPECT_TRUE(is_virtual_mouse(*identity_from_input(0x03, 0x1209, 0x7e70, "Trevlo virtual mouse")));
  EXPECT_FALSE(is_virtual_mouse(*identity_from_input(0x05, 0x1209, 0x7e70, "Trevlo virtual mouse")));
}

}  // namespace
