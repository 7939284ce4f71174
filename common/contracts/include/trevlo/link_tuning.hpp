#pragma once

// The sizes and deadlines of the link between trevlo-helper (the service client) and the virtual
// HID device service (its server). Both ends apply the same values, so neither side's heartbeat
// outlasts the other's patience. Sizes in bytes or frames, times in milliseconds.

#include <cstdint>

namespace trevlo::link_tuning {

inline constexpr std::uint64_t max_payload_size = 1024;
inline constexpr std::uint64_t max_write_queue_size = 1024;
// A heartbeat goes out every heartbeat_interval; silence for heartbeat_timeout ends the connection.
inline constexpr std::uint64_t heartbeat_interval = 3000;
inline constexpr std::uint64_t heartbeat_timeout = 10000;
// The longest one header or body read, or one frame write, may take.
inline constexpr std::uint64_t read_timeout = 5000;
inline constexpr std::uint64_t write_timeout = 5000;

// Sets the values above on a pqrs::unix_domain_stream::common_options (or a type derived from it).
template <typename Options>
void apply(Options& options) {
  options.max_payload_size = max_payload_size;
  options.max_write_queue_size = max_write_queue_size;
  options.heartbeat_interval = heartbeat_interval;
  options.heartbeat_timeout = heartbeat_timeout;
  options.read_timeout = read_timeout;
  options.write_timeout = write_timeout;
}

} // namespace trevlo::link_tuning
