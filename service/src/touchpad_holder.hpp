#pragma once

// The seam between the server and whatever keeps the built-in touchpads quiet while the virtual
// mouse exists. The server calls these on its dispatcher thread: hold() right after the virtual
// mouse was created, release() right after it was removed. Both return at once.

namespace trevlo::vhid_service {

class touchpad_holder {
public:
  virtual ~touchpad_holder() = default;

  virtual void hold() = 0;
  virtual void release() = 0;
};

} // namespace trevlo::vhid_service
