/*
 * Checks decode_request against fixed payloads, each case giving the expected kind and the exact
 * refusal text, which is empty when the payload is accepted. The first two bytes are a
 * little-endian protocol version, the third is a request code, and a pointing report must be
 * followed by exactly eight bytes. Extra bytes after a status check are ignored. A separate test
 * shows how those eight bytes split into buttons, motion and wheels.
 */
#include "request_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using trevlo::vhid_service::decode_request;
using trevlo::vhid_service::decoded_request;
using kind = decoded_request::kind;

// One table row; operator<< prints only the name, so a failure message names the case instead of
// dumping its payload bytes.
struct request_case {
  const char* name;
  std::vector<uint8_t> payload;
  kind what;
  std::string refusal;
  friend std::ostream& operator<<(std::ostream& os, const request_case& c) { return os << c.name; }
};

class request_codec : public ::testing::TestWithParam<request_case> {};

TEST_P(request_codec, decodes_or_refuses) {
  const auto& c = GetParam();
  const auto r = decode_request(c.payload);
  EXPECT_EQ(r.what, c.what);
  EXPECT_EQ(r.refusal, c.refusal);
}

// Worked numbers: {0, 6} reads as 0 + 6·256 = 1536, hence that refusal, and the ten-byte
// report_short payload leaves 7 bytes after the three-byte header, one short of 8. The last lambda
// makes each case's name the test's name suffix, so names must stay unique and usable in a test
// name.
INSTANTIATE_TEST_SUITE_P(
    payloads, request_codec,
    ::testing::Values(
        request_case{"status_check", {6, 0, 0}, kind::status_check, ""},
        request_case{"status_check_extra_bytes", {6, 0, 0, 9}, kind::status_check, ""},
        request_case{"initialize", {6, 0, 4}, kind::virtual_hid_pointing_initialize, ""},
        request_case{"terminate", {6, 0, 5}, kind::virtual_hid_pointing_terminate, ""},
        request_case{"report", {6, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0}, kind::post_pointing_input_report, ""},
        request_case{"empty", {}, kind::refused, "payload of 0 bytes is too short"},
        request_case{"two_bytes", {6, 0}, kind::refused, "payload of 2 bytes is too short"},
        request_case{"big_endian_version", {0, 6, 0}, kind::refused, "protocol version 1536 is not supported (6 is)"},
        request_case{"unknown_code", {6, 0, 1}, kind::refused, "unknown request code 1"},
        request_case{"report_short", {6, 0, 12, 0, 0, 0, 0, 0, 0, 0}, kind::refused, "a pointing report of 7 bytes instead of 8"},
        request_case{"report_missing", {6, 0, 12}, kind::refused, "a pointing report of 0 bytes instead of 8"},
        request_case{"report_long", {6, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kind::refused,
                     "a pointing report of 9 bytes instead of 8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(request_codec_report, carries_the_eight_bytes_as_they_lie_in_memory) {
  // Buttons take four bytes read little-endian (05 00 00 00 gives 5); x, y and the two wheels take
  // one signed byte each, so 0xff is -1, 0x80 is -128 and 0x7f is 127.
  const std::vector<uint8_t> payload{6, 0, 12, 0x05, 0, 0, 0, 0xff, 0x01, 0x80, 0x7f};
  const auto r = decode_request(payload);
  ASSERT_EQ(r.what, kind::post_pointing_input_report);
  EXPECT_EQ(r.report.buttons, 5u);
  EXPECT_EQ(r.report.x, -1);
  EXPECT_EQ(r.report.y, 1);
  EXPECT_EQ(r.report.vertical_wheel, -128);
  EXPECT_EQ(r.report.horizontal_wheel, 127);
}

} // namespace
