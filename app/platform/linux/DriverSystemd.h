#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

// The virtual HID device service on Linux is two systemd units: trevlo-vhid-service (the virtual
// mouse) and trevlo-helper (which follows the mute flag). Both are asked about and switched on
// through systemd's own D-Bus API on the system bus, never through a command-line tool, so the
// desktop's polkit agent shows systemd's own authorisation prompt.
//
// Every call is asynchronous: the answers arrive on the event loop, and `done` runs there exactly
// once, unless `context` is gone by then.
namespace DriverSystemd {

inline constexpr const char* kUnits[] = {"trevlo-vhid-service.service", "trevlo-helper.service"};

// Time allowed for a plain question to systemd.
inline constexpr int kQueryTimeoutMs = 5000;
// How often a start job is asked about, and for how long, before the unit's state is read.
inline constexpr int kJobPollMs = 200;
inline constexpr int kJobWaitMs = 90 * 1000;
// Time allowed for a call that may wait for the user to type a password.
inline constexpr int kInteractiveTimeoutMs = 10 * 60 * 1000;

// The unit file states in which systemd starts a unit by itself: every form of "enabled".
bool isEnabledState(const QString& unitFileState);

// The object path systemd gives a unit: every byte outside [A-Za-z0-9] becomes _xx (lower-case hex).
QString unitPath(const QString& unit);

// Whether both units are active and enabled. On failure `error` names the first D-Bus error
// ("<name>: <message>"); a unit that is merely off is no error.
using CheckDone = std::function<void(bool active, const QString& error)>;
void checkActive(const QDBusConnection& bus, QObject* context, CheckDone done, int timeoutMs = kQueryTimeoutMs);

// Enables both unit files, then starts trevlo-vhid-service, then trevlo-helper, each start followed
// until its job has ended and the unit is active; the first refusal or failure ends the sequence.
// Each call allows interactive authorisation. `error` is empty on success, and otherwise names the
// cause first (polkit's refusal, no authentication agent, a masked unit, a unit that did not
// start), then systemd's own error.
using ActivateDone = std::function<void(const QString& error)>;
void activate(const QDBusConnection& bus, QObject* context, ActivateDone done,
              int timeoutMs = kInteractiveTimeoutMs);

}  // namespace DriverSystemd
