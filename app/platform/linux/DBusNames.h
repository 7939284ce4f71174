#pragma once

#include <QString>

// The D-Bus names of every service the application talks to, each written here once: the bus
// name a service owns, the object paths it serves and the interfaces on them. The platform files
// take them from here; error names stay beside the code that tells them apart.
namespace DBusNames {

// The standard property interface, on every object that has properties.
inline const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The message bus itself.
namespace Bus {
inline const QString kService = QStringLiteral("org.freedesktop.DBus");
inline const QString kPath = QStringLiteral("/org/freedesktop/DBus");
inline const QString kInterface = QStringLiteral("org.freedesktop.DBus");
}  // namespace Bus

// systemd's manager on the system bus: the driver's two units.
namespace Systemd {
inline const QString kService = QStringLiteral("org.freedesktop.systemd1");
inline const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
inline const QString kManager = QStringLiteral("org.freedesktop.systemd1.Manager");
inline const QString kUnit = QStringLiteral("org.freedesktop.systemd1.Unit");
inline const QString kJob = QStringLiteral("org.freedesktop.systemd1.Job");
}  // namespace Systemd

// logind on the system bus: our session, its seat and whether it is active.
namespace Logind {
inline const QString kService = QStringLiteral("org.freedesktop.login1");
inline const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
inline const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
inline const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
inline const QString kUser = QStringLiteral("org.freedesktop.login1.User");
}  // namespace Logind

// The desktop portal on the session bus: the global shortcut.
namespace Portal {
inline const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString kGlobalShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
inline const QString kRegistry = QStringLiteral("org.freedesktop.host.portal.Registry");
inline const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
inline const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
}  // namespace Portal

// The StatusNotifierItem watcher on the session bus: whether a tray host is there. Its interface
// carries the same name as the service.
namespace StatusNotifier {
inline const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
inline const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
inline const QString kWatcher = kWatcherService;
}  // namespace StatusNotifier

}  // namespace DBusNames
