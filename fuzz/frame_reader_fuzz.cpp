// Feeds an arbitrary byte stream straight to the frame reader's decoding (length field, type,
// sizes, request id, payload), with no socket and no thread, and checks every decision against
// the plain reading of the same bytes. Each request or response frame read is also built again
// with the frame writer and must come out byte for byte, and every frame read is checked against
// the writer's own validity rule.

#include <pqrs/unix_domain_stream/impl/protocol.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_reference.hpp"

namespace {

namespace protocol = pqrs::unix_domain_stream::impl::protocol;
using trevlo::fuzz::frame_event;
using trevlo::fuzz::max_payload_size;
using kind = frame_event::kind;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame_reader_fuzz: %s\n", what);
  std::abort();
}

// Compares the reader's events one by one with the reference's, as they happen (a payload points
// into the reader's body buffer only until the next frame).
struct checker {
  const std::vector<frame_event>& expected;
  size_t next = 0;

  void operator()(const frame_event& actual) {
    if (next == expected.size()) fail("more events than the reading of the input");
    const frame_event& e = expected[next++];
    if (actual.what != e.what || actual.error != e.error) fail("event differs from the reading of the input");
    if ((e.id != nullptr) != (actual.id != nullptr) || (e.id && std::memcmp(e.id, actual.id, 8) != 0)) {
      fail("request id differs from the reading of the input");
    }
    if (actual.payload_size != e.payload_size ||
        (e.payload_size && std::memcmp(actual.payload, e.payload, e.payload_size) != 0)) {
      fail("payload differs from the reading of the input");
    }
  }
};

// The reader's decisions for `data` followed by the end of the stream.
void read_frames(const uint8_t* data, size_t size, checker& check) {
  // Kept across inputs, like the peer's body buffer.
  static std::vector<uint8_t> body;
  static std::vector<uint8_t> raw;
  static std::vector<uint8_t> payload;
  uint8_t id[8];

  bool ready = false;
  size_t pos = 0;
  auto fail_with = [&check](const std::error_code& ec) {
    check({kind::error, ec});
    check({kind::closed});
  };
  for (;;) {
    const size_t left = size - pos;
    if (left == 0) {
      check({kind::closed});
      return;
    }
    if (left < protocol::length_field_size) {
      fail_with(asio::error::eof);
      return;
    }
    const uint8_t* frame = data + pos;
    const uint64_t length = protocol::decode_uint32(frame);
    pos += protocol::length_field_size;
    if (!protocol::valid_incoming_length(length, max_payload_size)) {
      fail_with(asio::error::message_size);
      return;
    }
    if (size - pos < length) {
      fail_with(asio::error::eof);
      return;
    }
    body.assign(data + pos, data + pos + length);
    pos += length;

    const auto decoded = protocol::decode_incoming_body(body, max_payload_size);
    if (decoded.type != body[0]) fail("type differs from the body's first byte");
    if (decoded.error != protocol::incoming_body::fault::none) {
      fail_with(decoded.error == protocol::incoming_body::fault::message_size ? asio::error::message_size
                                                                              : asio::error::invalid_argument);
      return;
    }

    // Every frame the reader accepts is one the writer would also send, except a type-only frame
    // with extra bytes beyond the data limit.
    raw.assign(frame, frame + protocol::length_field_size + length);
    const bool type_only = decoded.type == 0 || decoded.type == 2 || decoded.type == 3;
    if (protocol::valid_outgoing_frame(raw, max_payload_size) != (!type_only || length <= max_payload_size + 1)) {
      fail("the writer's validity differs from the reader's");
    }

    switch (decoded.type) {
      case 0:
        break;
      case 1:
        ready = true;
        check({kind::received, {}, nullptr, decoded.payload, decoded.payload_size});
        break;
      case 2:
        // Before any data an answer is written and the connection closed; after it, a refusal.
        if (ready) check({kind::error, asio::error::operation_not_supported});
        check({kind::closed});
        return;
      case 3:
        check({kind::health_check_response});
        break;
      case 4:
      case 5: {
        ready = true;
        payload.assign(decoded.payload, decoded.payload + decoded.payload_size);
        if (protocol::make_request_response_frame(static_cast<protocol::message_type>(decoded.type),
                                                  decoded.request_id, payload) != raw) {
          fail("frame built again from its request id and payload differs");
        }
        for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(decoded.request_id >> (56 - 8 * i));
        check({decoded.type == 4 ? kind::request : kind::response, {}, id, decoded.payload, decoded.payload_size});
        break;
      }
      default:
        fail("an unknown type decoded without a fault");
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<frame_event> expected;
  bool ambiguous = false;
  trevlo::fuzz::expected_events(data, size, expected, ambiguous);
  checker check{expected};
  read_frames(data, size, check);
  if (check.next != expected.size()) fail("fewer events than the reading of the input");
  return 0;
}
