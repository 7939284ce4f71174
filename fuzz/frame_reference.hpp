#pragma once

// The plain reading of a byte stream of frames that the frame fuzz targets check the reader
// against: one line per signal a peer emits for the stream followed by its end.

#include <asio/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace trevlo::fuzz {

inline constexpr uint64_t max_payload_size = 32;

inline std::string hex(const uint8_t* begin, const uint8_t* end) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto p = begin; p != end; ++p) {
    s += digits[*p >> 4];
    s += digits[*p & 0xf];
  }
  return s;
}

inline std::string error_line(const std::error_code& ec) {
  return "error " + std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

// One signal a peer emits. Payloads point into the input.
struct frame_event {
  enum class kind { received, request, response, health_check_response, error, closed };

  kind what = kind::closed;
  std::error_code error;     // error
  const uint8_t* id = nullptr; // request, response: the 8 bytes of the request id
  const uint8_t* payload = nullptr; // received, request, response
  size_t payload_size = 0;
};

// What the peer must report for `input` followed by the end of the stream, into `out` (cleared
// first; a caller may keep one vector for every input). `health_check_ambiguous` is set when a
// health check arrives before any data, request or response frame: then the fixed 100 ms ready
// deadline decides between an answer and a refusal (the events then hold the answer).
inline void expected_events(const uint8_t* data, size_t size, std::vector<frame_event>& out,
                            bool& health_check_ambiguous) {
  using kind = frame_event::kind;
  out.clear();
  const uint64_t max_length = max_payload_size + 9;
  bool ready = false;
  size_t pos = 0;
  health_check_ambiguous = false;

  auto fail_with = [&out](const std::error_code& ec) {
    out.push_back({kind::error, ec});
    out.push_back({kind::closed});
  };

  for (;;) {
    size_t left = size - pos;
    if (left == 0) {
      out.push_back({kind::closed});
      return;
    }
    if (left < 4) {
      fail_with(asio::error::eof);
      return;
    }
    uint64_t length = (uint64_t(data[pos]) << 24) | (uint64_t(data[pos + 1]) << 16) |
                      (uint64_t(data[pos + 2]) << 8) | uint64_t(data[pos + 3]);
    pos += 4;
    if (length == 0 || length > max_length) {
      fail_with(asio::error::message_size);
      return;
    }
    if (size - pos < length) {
      fail_with(asio::error::eof);
      return;
    }
    const uint8_t* body = data + pos;
    pos += length;

    switch (body[0]) {
      case 0:
        break;
      case 1:
        ready = true;
        if (length - 1 > max_payload_size) {
          fail_with(asio::error::message_size);
          return;
        }
        out.push_back({kind::received, {}, nullptr, body + 1, length - 1});
        break;
      case 2:
        if (ready) {
          out.push_back({kind::error, asio::error::operation_not_supported});
        } else {
          health_check_ambiguous = true;
        }
        out.push_back({kind::closed});
        return;
      case 3:
        out.push_back({kind::health_check_response});
        break;
      case 4:
      case 5:
        ready = true;
        if (length < 9) {
          fail_with(asio::error::message_size);
          return;
        }
        out.push_back({body[0] == 4 ? kind::request : kind::response, {}, body + 1, body + 9, length - 9});
        break;
      default:
        fail_with(asio::error::invalid_argument);
        return;
    }
  }
}

// The same as lines of text, as the socket-level target records the signals.
inline std::vector<std::string> expected_lines(const uint8_t* data, size_t size, bool& health_check_ambiguous) {
  using kind = frame_event::kind;
  std::vector<frame_event> events;
  expected_events(data, size, events, health_check_ambiguous);
  std::vector<std::string> out;
  for (const auto& e : events) {
    switch (e.what) {
      case kind::received:
        out.push_back("received " + hex(e.payload, e.payload + e.payload_size));
        break;
      case kind::request:
      case kind::response:
        out.push_back(std::string(e.what == kind::request ? "request " : "response ") + hex(e.id, e.id + 8) + " " +
                      hex(e.payload, e.payload + e.payload_size));
        break;
      case kind::health_check_response:
        out.push_back("health_check_response");
        break;
      case kind::error:
        out.push_back(error_line(e.error));
        break;
      case kind::closed:
        out.push_back("closed");
        break;
    }
  }
  return out;
}

} // namespace trevlo::fuzz
