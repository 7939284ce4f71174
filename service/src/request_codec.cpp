/*
 * Turns one frame payload into a decoded_request: the three-byte header is checked first, then the
 * code byte picks the kind and, for a pointing report, the report bytes are copied out. Every
 * failure returns kind::refused with a readable reason instead of throwing, so any byte sequence
 * yields a value.
 */
#include "request_codec.hpp"

#include <pqrs/karabiner/driverkit/virtual_hid_device_service/request.hpp>

#include <cstring>

namespace trevlo::vhid_service {

namespace {

namespace vhs = pqrs::karabiner::driverkit::virtual_hid_device_service;
using pqrs::karabiner::driverkit::virtual_hid_device_driver::hid_report::pointing_input;

constexpr size_t header_size = 3; // protocol version (2), request code (1)

decoded_request refused(std::string why) {
  decoded_request r;
  r.refusal = std::move(why);
  return r;
}

decoded_request simple(decoded_request::kind what) {
  decoded_request r;
  r.what = what;
  return r;
}

} // namespace

decoded_request decode_request(std::span<const uint8_t> payload) {
  if (payload.size() < header_size) {
    return refused("payload of " + std::to_string(payload.size()) + " bytes is too short");
  }
  // Little-endian: the bytes 0x02 0x00 give version 2. The shift happens after promotion to int,
  // so the high byte keeps all its bits before the cast.
  auto version = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
  if (version != vhs::protocol_version) {
    return refused("protocol version " + std::to_string(version) + " is not supported (" +
                   std::to_string(vhs::protocol_version) + " is)");
  }

  switch (payload[2]) {
    case static_cast<uint8_t>(vhs::request::status_check):
      return simple(decoded_request::kind::status_check);
    case static_cast<uint8_t>(vhs::request::virtual_hid_pointing_initialize):
      return simple(decoded_request::kind::virtual_hid_pointing_initialize);
    case static_cast<uint8_t>(vhs::request::virtual_hid_pointing_terminate):
      return simple(decoded_request::kind::virtual_hid_pointing_terminate);
    case static_cast<uint8_t>(vhs::request::post_pointing_input_report): {
      // The size must match exactly: only header_size + sizeof(pointing_input) bytes pass, and one
      // byte more or less is refused. The subtraction in the message cannot underflow because the
      // header check above already held.
      if (payload.size() != header_size + sizeof(pointing_input)) {
        return refused("a pointing report of " + std::to_string(payload.size() - header_size) + " bytes instead of " +
                       std::to_string(sizeof(pointing_input)));
      }
      auto r = simple(decoded_request::kind::post_pointing_input_report);
      // memcpy rather than a pointer cast, because the payload bytes carry no alignment for the
      // struct.
      std::memcpy(&r.report, payload.data() + header_size, sizeof(r.report));
      return r;
    }
    default:
      return refused("unknown request code " + std::to_string(payload[2]));
  }
}

} // namespace trevlo::vhid_service
