#pragma once

// Response payload: zero or more pairs (type, value); a value is true when it is not 0.
// Types above virtual_hid_pointing_ready are invalid.

#include <cstdint>

namespace pqrs::karabiner::driverkit::virtual_hid_device_service {

enum class response : uint8_t {
  none = 0,
  service_flag_1 = 1,
  service_flag_2 = 2,
  service_flag_3 = 3,
  service_flag_4 = 4,
  virtual_hid_pointing_ready = 5,
};

} // namespace pqrs::karabiner::driverkit::virtual_hid_device_service
