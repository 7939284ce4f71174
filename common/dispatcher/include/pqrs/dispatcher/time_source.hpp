#pragma once

// Due times and the clocks that tell them.
//
// A due time is a system-clock time point counted in whole milliseconds since the Unix epoch.
// Two values are reserved:
//   when_head()        (0 ms)  puts an entry at the very front of the queue;
//   when_immediately() (1 ms)  the earliest ordinary due time: "as soon as possible".

#include <chrono>
#include <memory>

namespace pqrs::dispatcher {

using duration = std::chrono::milliseconds;
using time_point = std::chrono::time_point<std::chrono::system_clock, duration>;

inline constexpr time_point when_head() { return time_point(duration(0)); }
inline constexpr time_point when_immediately() { return time_point(duration(1)); }

// An abstract clock. Its owner holds it by shared pointer; the dispatcher only by weak pointer.
class time_source {
public:
  virtual ~time_source() = default;
  virtual time_point now() = 0;
};

// The system clock, truncated to whole milliseconds.
class hardware_time_source final : public time_source {
public:
  time_point now() override {
    return std::chrono::time_point_cast<duration>(std::chrono::system_clock::now());
  }
};

} // namespace pqrs::dispatcher
