#pragma once

#include <functional>

#include "DeviceUse.h"

// The platform's report of when each device was last used (on Linux the activity file that
// trevlo-activity keeps), on the main thread.
class ActivitySource {
 public:
  using Handler = std::function<void(const DeviceActivity&)>;

  virtual ~ActivitySource() = default;

  // Reports what is known now through `changed` before it returns, then every change as soon as
  // it is seen, each from the event loop of the main thread; a report equal to the previous one is
  // not repeated. Nothing is polled: the source waits for the platform to say something changed.
  // Called once. The handler is never called after the source is destroyed.
  virtual void start(Handler changed) = 0;
};
