#pragma once

// The seam between the service and the virtual mouse it keeps. The server calls these only on its
// dispatcher thread; an implementation needs no lock of its own for the server's sake.

#include <cstdint>
#include <string>
#include <system_error>

namespace trevlo::vhid_service {

// One pointing report as the device takes it: buttons pressed now and motion since the last one.
struct pointer_report {
  // Bit 0 left, bit 1 right, bit 2 middle; higher bits are ignored.
  uint32_t buttons = 0;
  int8_t x = 0;
  int8_t y = 0;
  int8_t vertical_wheel = 0;
  int8_t horizontal_wheel = 0;

  bool operator==(const pointer_report&) const = default;
};

class virtual_pointing_device {
public:
  virtual ~virtual_pointing_device() = default;

  // Creates the device; does nothing when it exists. On failure nothing exists afterwards.
  virtual std::error_code create() = 0;
  // Removes the device; does nothing when there is none.
  virtual void destroy() = 0;
  virtual bool exists() const = 0;
  // Delivers one report to an existing device. A report equal to "no button, no motion" while no
  // button is held produces no input event at all.
  virtual std::error_code post_report(const pointer_report& report) = 0;
  // What a log line should say about the device: its node, or that it is kept in memory.
  virtual std::string describe() const = 0;
};

} // namespace trevlo::vhid_service
