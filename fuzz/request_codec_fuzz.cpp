// Feeds arbitrary bytes as one request payload straight to the service's request decoding and
// checks the result against a plain reading: 06 00, then a code; codes 0, 4 and 5 whatever
// follows; code 12 with exactly the 8-byte report, which must come out as the same bytes; anything
// else refused with a reason.

#include "request_codec.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

using trevlo::vhid_service::decoded_request;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "request_codec_fuzz: %s\n", what);
  std::abort();
}

decoded_request::kind reference(const uint8_t* data, size_t size) {
  if (size < 3 || data[0] != 6 || data[1] != 0) {
    return decoded_request::kind::refused;
  }
  switch (data[2]) {
    case 0:
      return decoded_request::kind::status_check;
    case 4:
      return decoded_request::kind::virtual_hid_pointing_initialize;
    case 5:
      return decoded_request::kind::virtual_hid_pointing_terminate;
    case 12:
      return size == 11 ? decoded_request::kind::post_pointing_input_report : decoded_request::kind::refused;
    default:
      return decoded_request::kind::refused;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = trevlo::vhid_service::decode_request(std::span<const uint8_t>(data, size));
  if (decoded.what != reference(data, size)) {
    fail("request kind differs from the reading of the payload");
  }
  if ((decoded.what == decoded_request::kind::refused) == decoded.refusal.empty()) {
    fail("a refusal without a reason, or a reason without a refusal");
  }
  if (decoded.what == decoded_request::kind::post_pointing_input_report) {
    uint8_t report[8];
    std::memcpy(report, &decoded.report, sizeof report);
    if (std::memcmp(report, data + 3, sizeof report) != 0) {
      fail("report differs from the payload's last 8 bytes");
    }
  } else if (decoded.report != decltype(decoded.report){}) {
    fail("a report outside a pointing report request");
  }
  return 0;
}
