#pragma once

#include <QByteArray>
#include <QString>

// Whether the virtual HID driver runs, and asking the system to start it.
//
// On macOS the driver is an outside party's system extension, checked with the system's
// extension tool and activated by the outside manager application (the values below).
// On Linux it is the trevlo-vhid-service systemd unit: active when systemd reports it active and
// enabled, activated with `pkexec systemctl enable --now trevlo-vhid-service.service`.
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

// The programs started. Always absolute paths in the product; tests point them at stand-ins.
struct Tools {
  QString statusTool;  // Linux: systemctl; macOS: the extension tool
  QString manager;     // Linux: pkexec; macOS: the outside manager
};
Tools& tools();

// Runs the status tool and blocks until it has ended. A tool that is missing or cannot be
// started counts as not active.
bool isExtensionActive();

// Starts the manager and returns at once, without waiting for it. A missing manager, or one that
// cannot be started, leaves one log line and nothing else. On Linux both values of `force` start
// the same command: enabling a unit has no weaker form.
void activate(bool force);

}  // namespace DriverActivator
