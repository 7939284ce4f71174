#pragma once

#include <cstdint>

namespace pqrs::unix_domain_stream {

// Limits and deadlines of one connection (sizes in bytes or frames, times in ms).
struct common_options {
  uint64_t max_payload_size = 1024;
  uint64_t max_write_queue_size = 1024;
  // Period of outgoing heartbeats; 100 or less counts as 100.
  uint64_t heartbeat_interval = 3000;
  // Longest time without a complete incoming frame.
  uint64_t heartbeat_timeout = 10000;
  // Longest time one header read or one body read may take.
  uint64_t read_timeout = 5000;
  // Longest time one frame write may take.
  uint64_t write_timeout = 5000;
};

} // namespace pqrs::unix_domain_stream
