#include "node_choice.hpp"

#include <linux/input-event-codes.h>

#include <trevlo/activity_file.hpp>
#include <trevlo/virtual_mouse.hpp>

#include <array>
#include <cstdio>

namespace trevlo::activity {

namespace {

std::optional<std::uint64_t> parse_word(std::string_view text, unsigned word_bits) {
  if (text.empty() || text.size() > word_bits / 4) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// The keys that type text: letters, digits of the main row and the keypad, and space.
constexpr std::array<std::pair<unsigned, unsigned>, 8> typing_ranges{{
    {KEY_1, KEY_0},
    {KEY_Q, KEY_P},
    {KEY_A, KEY_L},
    {KEY_Z, KEY_M},
    {KEY_SPACE, KEY_SPACE},
    {KEY_KP7, KEY_KP9},
    {KEY_KP4, KEY_KP6},
    {KEY_KP1, KEY_KP0},
}};

bool any_bit(const std::vector<std::uint64_t>& bits, unsigned first, unsigned last) {
  for (unsigned b = first; b <= last; ++b) {
    if (has_bit(bits, b)) {
      return true;
    }
  }
  return false;
}

std::string hid_id_text(unsigned bus, unsigned vendor, unsigned product) {
  char text[32];
  std::snprintf(text, sizeof text, "%04X:%08X:%08X", bus & 0xffffu, vendor, product);
  return text;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_bitmap(std::string_view text, unsigned word_bits) {
  if (word_bits != 32 && word_bits != 64) {
    return std::nullopt;
  }
  // Words of `word_bits`, most significant first; put together bit by bit into 64-bit words.
  std::vector<std::uint64_t> words;
  while (!text.empty()) {
    const auto space = text.find(' ');
    auto word = parse_word(text.substr(0, space), word_bits);
    if (!word) {
      return std::nullopt;
    }
    words.push_back(*word);
    if (space == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(space + 1);
      if (text.empty()) {
        return std::nullopt;
      }
    }
  }
  if (words.empty() || words.size() > 64) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> bits((words.size() * word_bits + 63) / 64, 0);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t low_bit = (words.size() - 1 - i) * word_bits;
    bits[low_bit / 64] |= words[i] << (low_bit % 64);
  }
  return bits;
}

bool has_bit(const std::vector<std::uint64_t>& bits, unsigned bit) {
  const std::size_t word = bit / 64;
  return word < bits.size() && ((bits[word] >> (bit % 64)) & 1u) != 0;
}

node_kind judge(const node_capabilities& caps) {
  for (const auto& [first, last] : typing_ranges) {
    if (any_bit(caps.key, first, last)) {
      return node_kind::typing_keys;
    }
  }
  const bool abs_xy = (has_bit(caps.abs, ABS_X) && has_bit(caps.abs, ABS_Y)) ||
                      (has_bit(caps.abs, ABS_MT_POSITION_X) && has_bit(caps.abs, ABS_MT_POSITION_Y));
  if (abs_xy && has_bit(caps.key, BTN_TOOL_FINGER) && !has_bit(caps.key, BTN_TOOL_PEN) &&
      !has_bit(caps.prop, INPUT_PROP_DIRECT)) {
    return node_kind::touchpad;
  }
  if (has_bit(caps.rel, REL_X) || has_bit(caps.rel, REL_Y) || any_bit(caps.key, BTN_LEFT, BTN_TASK)) {
    return node_kind::pointer;
  }
  return node_kind::not_a_pointer;
}

const char* describe(node_kind kind) {
  switch (kind) {
    case node_kind::pointer:
      return "pointer";
    case node_kind::typing_keys:
      return "typing-keys";
    case node_kind::touchpad:
      return "touchpad";
    case node_kind::not_a_pointer:
      break;
  }
  return "not-a-pointer";
}

std::optional<identity> identity_from_hid(std::string_view hid_id, std::string_view hid_name) {
  if (!activity_file::valid_hid_id(hid_id) || !activity_file::valid_name(hid_name)) {
    return std::nullopt;
  }
  return identity{std::string(hid_id), std::string(hid_name)};
}

hid_fields hid_fields_from_uevent(std::string_view uevent) {
  hid_fields fields;
  while (!uevent.empty()) {
    const auto end = uevent.find('\n');
    const std::string_view line = uevent.substr(0, end);
    uevent.remove_prefix(end == std::string_view::npos ? uevent.size() : end + 1);
    if (line.substr(0, 7) == "HID_ID=") {
      fields.hid_id = line.substr(7);
    } else if (line.substr(0, 9) == "HID_NAME=") {
      fields.hid_name = line.substr(9);
    }
  }
  return fields;
}

std::optional<identity> identity_from_input(unsigned bus, unsigned vendor, unsigned product, std::string_view name) {
  if (!activity_file::valid_name(name)) {
    return std::nullopt;
  }
  return identity{hid_id_text(bus, vendor, product), std::string(name)};
}

bool is_virtual_mouse(const identity& id) {
  return id.hid_id == hid_id_text(virtual_mouse::bus, virtual_mouse::vendor_id, virtual_mouse::product_id) &&
         id.name == virtual_mouse::device_name;
}

const char* node_report::verdict() const {
  if (kind != node_kind::pointer) {
    return describe(kind);
  }
  if (!id) {
    return "unnamed";
  }
  return virtual_mouse ? "virtual-mouse" : "read";
}

std::string node_report::line() const {
  return devnode + " " + verdict() + " " + (id ? id->hid_id + " " + id->name : std::string("-"));
}

node_report judge_node(const node_capabilities& caps, std::optional<identity> id) {
  node_report report;
  report.kind = judge(caps);
  report.virtual_mouse = id && is_virtual_mouse(*id);
  report.id = std::move(id);
  return report;
}

}  // namespace trevlo::activity
