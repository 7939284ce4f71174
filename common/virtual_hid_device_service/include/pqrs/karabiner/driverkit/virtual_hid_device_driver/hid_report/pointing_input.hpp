#pragma once

// The 8-byte pointing report posted to the virtual pointing device. It travels inside a request
// exactly as it lies in memory. Eight zero bytes mean no button pressed and no motion.

#include <cstdint>
#include <type_traits>

namespace pqrs::karabiner::driverkit::virtual_hid_device_driver::hid_report {

struct pointing_input {
  // Bit n set: button n+1 pressed (bit 0 left, bit 1 right, bit 2 middle).
  uint32_t buttons = 0;
  // Relative motion and wheels, signed.
  int8_t x = 0;
  int8_t y = 0;
  int8_t vertical_wheel = 0;
  int8_t horizontal_wheel = 0;

  bool operator==(const pointing_input&) const = default;
};

static_assert(sizeof(pointing_input) == 8);
static_assert(std::is_trivially_copyable_v<pointing_input>);

} // namespace pqrs::karabiner::driverkit::virtual_hid_device_driver::hid_report
