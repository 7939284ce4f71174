#pragma once

#include <functional>

// Whether the virtual HID driver runs, and asking the system to start it. Main thread.
//
// On Linux the driver is the pair of systemd units trevlo-vhid-service and trevlo-helper, asked
// about and switched on through systemd's D-Bus API on the system bus (see linux/DriverSystemd).
// On macOS it is an outside party's system extension (trevlo::macos::driver in platform_values.hpp).
namespace DriverActivator {

// Finds out whether the driver is active and calls `done` with the answer, always on a later turn
// of the event loop. On Linux: both units active and enabled (in any of systemd's enabled forms).
// No system bus, or no answer within a few seconds, counts as not active and leaves one log line.
void checkActive(std::function<void(bool active)> done);

// Whether the driver ran at the last check that answered (true until one has). Every check updates
// it, and a successful activation checks again.
bool lastKnownRunning();
// Runs on the event loop each time lastKnownRunning() changes (the settings window's status line).
void setRunningChanged(std::function<void()> changed);

// Asks the system to activate the driver and returns at once. On Linux: enables both units and
// starts them, letting the desktop's polkit agent ask for the password; a refusal or failure leaves
// one log line naming its cause. Both values of `force` do the same there: enabling a unit has no weaker form.
void activate(bool force);

}  // namespace DriverActivator
