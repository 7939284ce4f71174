#pragma once

// The seam between the server and whatever keeps the built-in touchpads quiet while the virtual
// mouse exists. The server calls these on its dispatcher thread: hold() right after the virtual
// mouse was created, release() right after it was removed. Both return at once.

#include <cstdint>
#include <functional>

namespace trevlo::vhid_service {

class touchpad_holder {
public:
  // The buttons of the pointing stick that live on a held touchpad (its top button area), all of
  // them whenever one changes: bit 0 left, bit 1 right, bit 2 middle, as pointer_report has them.
  // Called on the holder's own thread while it holds; one made just as release() was called may
  // still arrive after it.
  using stick_buttons_function = std::function<void(uint32_t buttons)>;

  virtual ~touchpad_holder() = default;

  virtual void hold(stick_buttons_function stick_buttons) = 0;
  virtual void release() = 0;
};

} // namespace trevlo::vhid_service
