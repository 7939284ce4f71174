#pragma once

// Request codes: the byte after the protocol version in every request payload.
//
// Request payload: 06 00 (protocol version 6, little-endian), the code, and for
// post_pointing_input_report the 8-byte pointing_input record.

#include <cstdint>

namespace pqrs::karabiner::driverkit::virtual_hid_device_service {

inline constexpr uint16_t protocol_version = 6;

enum class request : uint8_t {
  status_check = 0,
  virtual_hid_pointing_initialize = 4,
  virtual_hid_pointing_terminate = 5,
  post_pointing_input_report = 12,
};

} // namespace pqrs::karabiner::driverkit::virtual_hid_device_service
