#pragma once

// Wire format of the stream link: a 4-byte big-endian length, then a body of
// exactly that many bytes that starts with a one-byte message type.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace pqrs::unix_domain_stream::impl::protocol {

enum class message_type : uint8_t {
  heartbeat = 0,
  data = 1,
  health_check = 2,
  health_check_response = 3,
  request = 4,
  response = 5,
};

inline constexpr size_t length_field_size = 4;
inline constexpr size_t type_field_size = 1;
inline constexpr size_t request_id_size = 8;
// type byte + request id
inline constexpr size_t request_response_overhead = type_field_size + request_id_size;

inline uint32_t decode_uint32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) |
         static_cast<uint32_t>(p[3]);
}

// Big-endian unsigned 64-bit value at `offset`. The caller has checked that
// `buffer` holds at least offset + 8 bytes.
inline uint64_t decode_uint64(const std::vector<uint8_t>& buffer, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    value = (value << 8) | buffer[offset + i];
  }
  return value;
}

inline void append_uint32(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

inline void append_uint64(std::vector<uint8_t>& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

// A frame that carries only its type byte (heartbeat, health check and its response).
inline std::vector<uint8_t> make_type_only_frame(message_type type) {
  return {0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(type)};
}

inline std::vector<uint8_t> make_heartbeat_frame() {
  return make_type_only_frame(message_type::heartbeat);
}

inline std::vector<uint8_t> make_health_check_response_frame() {
  return make_type_only_frame(message_type::health_check_response);
}

// `request` or `response` frame: length (payload size + 9), type, request id, payload.
// A payload too large for the 32-bit length field yields a frame whose length
// field does not match its size; such a frame never passes valid_outgoing_frame.
inline std::vector<uint8_t> make_request_response_frame(message_type type,
                                                        uint64_t request_id,
                                                        const std::vector<uint8_t>& payload) {
  // Sized once and filled in place: one allocation, and no growth path for the compiler to
  // reason about.
  std::vector<uint8_t> frame(length_field_size + request_response_overhead + payload.size());
  const uint32_t length = static_cast<uint32_t>(payload.size() + request_response_overhead);
  for (size_t i = 0; i < length_field_size; ++i) {
    frame[i] = static_cast<uint8_t>(length >> (8 * (length_field_size - 1 - i)));
  }
  frame[length_field_size] = static_cast<uint8_t>(type);
  for (size_t i = 0; i < request_id_size; ++i) {
    frame[length_field_size + type_field_size + i] = static_cast<uint8_t>(request_id >> (8 * (request_id_size - 1 - i)));
  }
  std::copy(payload.begin(), payload.end(), frame.begin() + length_field_size + request_response_overhead);
  return frame;
}

// Checks a complete outgoing frame against the limits of `max_payload_size`.
inline bool valid_outgoing_frame(const std::vector<uint8_t>& frame, uint64_t max_payload_size) {
  if (frame.size() < length_field_size + type_field_size) {
    return false;
  }
  uint64_t length = decode_uint32(frame.data());
  if (frame.size() != length + length_field_size) {
    return false;
  }
  switch (frame[length_field_size]) {
    case static_cast<uint8_t>(message_type::heartbeat):
    case static_cast<uint8_t>(message_type::data):
    case static_cast<uint8_t>(message_type::health_check):
    case static_cast<uint8_t>(message_type::health_check_response):
      return length <= max_payload_size + type_field_size;
    case static_cast<uint8_t>(message_type::request):
    case static_cast<uint8_t>(message_type::response):
      return request_response_overhead <= length &&
             length <= max_payload_size + request_response_overhead;
    default:
      return false;
  }
}

// Reading. The reader takes a 4-byte length field, then exactly that many body bytes, and asks
// these two what they mean; the peer acts on the answer.

// Largest accepted length field: a request/response body with a full payload.
inline uint64_t max_incoming_length(uint64_t max_payload_size) {
  if (max_payload_size > std::numeric_limits<uint64_t>::max() - request_response_overhead) {
    return std::numeric_limits<uint64_t>::max();
  }
  return max_payload_size + request_response_overhead;
}

inline bool valid_incoming_length(uint64_t length, uint64_t max_payload_size) {
  return length != 0 && length <= max_incoming_length(max_payload_size);
}

// What one complete body holds. Bytes after the type byte of types 0, 2 and 3 are ignored.
struct incoming_body {
  enum class fault {
    none,
    message_size,     // data payload above the limit; request/response body shorter than 9 or above the limit
    invalid_argument, // unknown message type
  };

  uint8_t type = 0;
  fault error = fault::none;
  uint64_t request_id = 0;          // request, response
  const uint8_t* payload = nullptr; // data, request, response: points into the body
  size_t payload_size = 0;
};

// `body` holds at least one byte (the length field was valid).
inline incoming_body decode_incoming_body(const std::vector<uint8_t>& body, uint64_t max_payload_size) {
  incoming_body out;
  out.type = body[0];
  const uint64_t length = body.size();
  switch (out.type) {
    case static_cast<uint8_t>(message_type::heartbeat):
    case static_cast<uint8_t>(message_type::health_check):
    case static_cast<uint8_t>(message_type::health_check_response):
      return out;

    case static_cast<uint8_t>(message_type::data):
      if (length - type_field_size > max_payload_size) {
        out.error = incoming_body::fault::message_size;
        return out;
      }
      out.payload = body.data() + type_field_size;
      out.payload_size = body.size() - type_field_size;
      return out;

    case static_cast<uint8_t>(message_type::request):
    case static_cast<uint8_t>(message_type::response):
      if (length < request_response_overhead || length > max_incoming_length(max_payload_size)) {
        out.error = incoming_body::fault::message_size;
        return out;
      }
      out.request_id = decode_uint64(body, type_field_size);
      out.payload = body.data() + request_response_overhead;
      out.payload_size = body.size() - request_response_overhead;
      return out;

    default:
      out.error = incoming_body::fault::invalid_argument;
      return out;
  }
}

} // namespace pqrs::unix_domain_stream::impl::protocol
