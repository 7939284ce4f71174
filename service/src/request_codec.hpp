#pragma once

// Decoding of the payload of one request frame: the protocol version (2 bytes, little-endian), the
// request code (1 byte) and, for a pointing report, the 8-byte report as it lies in memory.
// Pure: no I/O, no state, any bytes in.

#include <pqrs/karabiner/driverkit/virtual_hid_device_driver/hid_report/pointing_input.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace trevlo::vhid_service {

struct decoded_request {
  enum class kind {
    status_check,
    virtual_hid_pointing_initialize,
    virtual_hid_pointing_terminate,
    post_pointing_input_report,
    // Not understood: `refusal` says why (too short, other protocol version, unknown code, a
    // report of the wrong size).
    refused,
  };

  kind what = kind::refused;
  // post_pointing_input_report only.
  pqrs::karabiner::driverkit::virtual_hid_device_driver::hid_report::pointing_input report;
  std::string refusal;
};

decoded_request decode_request(std::span<const uint8_t> payload);

} // namespace trevlo::vhid_service
