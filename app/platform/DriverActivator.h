#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Whether the virtual HID driver runs, and asking the system to start it.
//
// On macOS the driver is an outside party's system extension, checked with the system's
// extension tool and activated by the outside manager application (the values below).
// On Linux it is the pair of systemd units trevlo-vhid-service and trevlo-helper, asked about and
// switched on through systemd's D-Bus API on the system bus (see DriverSystemd).
namespace DriverActivator {

struct MacValues {
  static constexpr char statusTool[] = "/usr/bin/systemextensionsctl";
  static constexpr char statusArgument[] = "list";
  static constexpr char extensionIdentifier[] = "org.pqrs.Karabiner-DriverKit-VirtualHIDDevice";
  static constexpr char activatedWord[] = "activated";
  static constexpr char enabledWord[] = "enabled";
  static constexpr char manager[] =
      "/Applications/.Karabiner-VirtualHIDDevice-Manager.app/Contents/MacOS/Karabiner-VirtualHIDDevice-Manager";
  static constexpr char forceActivateWord[] = "forceActivate";
  static constexpr char activateWord[] = "activate";
};

// The extension tool's rule: the output, decoded as UTF-8 (invalid UTF-8 counts as empty) and
// split into non-empty lines, has a line holding the identifier, "activated" and "enabled",
// each anywhere in that line, case-sensitively.
bool statusShowsActive(const QByteArray& output);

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
