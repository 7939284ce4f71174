#pragma once

#include "common_options.hpp"
#include <cstdint>

namespace pqrs::unix_domain_stream {

struct client_options : common_options {
  // Delay before the next connection attempt; 100 or less counts as 100.
  uint64_t reconnect_interval = 1000;
  // When a request times out, also drop the connection and reconnect.
  bool close_peer_on_request_timeout = true;
};

} // namespace pqrs::unix_domain_stream
