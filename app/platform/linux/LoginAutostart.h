#pragma once

#include "app/platform/linux/AppId.h"

#include <QByteArray>
#include <QString>

// Launch at login through XDG autostart: a desktop entry named after the application id
// (<application id>.desktop) in $XDG_CONFIG_HOME/autostart/ (~/.config/autostart/ when the variable
// is unset, empty or not an absolute path), started by the session at login unless it says
// Hidden=true or X-GNOME-Autostart-enabled=false.
//
// Earlier versions wrote the entry as trevlo.desktop. Such an entry keeps starting Trevlo and
// counts as the registration while no entry of the new name exists; registering writes the new
// entry and removes the old one, unregistering removes both.
namespace LoginAutostart {

QString entryName();
inline constexpr char kLegacyEntryName[] = "trevlo.desktop";

QString autostartDirectory();
QString entryPath();
QString legacyEntryPath();

// True exactly when the entry (or, while there is none, the earlier version's entry) exists, can
// be read, is not hidden (Hidden=true) and is not switched off the way GNOME does it
// (X-GNOME-Autostart-enabled=false).
bool isEnabled();

// The desktop entry that starts `executable`, with the path quoted and escaped for Exec=.
QByteArray desktopEntry(const QString& executable);

// Writes the entry (atomically: a failure leaves whatever was there). On failure returns false
// and sets `error` to a description.
bool install(const QString& executable, QString* error);

// Removes the entry and the earlier version's. On failure returns false and sets `error`.
bool remove(QString* error);

}  // namespace LoginAutostart
