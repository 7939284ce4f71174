#pragma once

#include <QByteArray>
#include <QString>

// Launch at login through XDG autostart: a desktop entry named trevlo.desktop in
// $XDG_CONFIG_HOME/autostart/ (~/.config/autostart/ when the variable is unset, empty or not
// an absolute path), started by the session at login unless it says Hidden=true or
// X-GNOME-Autostart-enabled=false.
namespace LoginAutostart {

inline constexpr char kEntryName[] = "trevlo.desktop";

QString autostartDirectory();
QString entryPath();

// True exactly when the entry exists, can be read, is not hidden (Hidden=true) and is not switched
// off the way GNOME does it (X-GNOME-Autostart-enabled=false).
bool isEnabled();

// The desktop entry that starts `executable`, with the path quoted and escaped for Exec=.
QByteArray desktopEntry(const QString& executable);

// Writes the entry (atomically: a failure leaves whatever was there). On failure returns false
// and sets `error` to a description.
bool install(const QString& executable, QString* error);

// Removes the entry. On failure returns false and sets `error`.
bool remove(QString* error);

}  // namespace LoginAutostart
