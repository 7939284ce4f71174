#pragma once

#include <QByteArray>
#include <QString>

// The program's own options: one of --settings, --toggle, --quit, --help. Arguments with a single
// dash are left to Qt (-platform, -display, the session manager's -session).
namespace CommandLine {

enum class Command { none, settings, toggle, quit, help };

struct Parsed {
  Command command = Command::none;
  QString error;  // set when the arguments are not understood
};

Parsed parse(int argc, const char* const* argv);

// The verb sent to a running copy: "settings", "toggle" or "quit" (a plain start sends "settings").
QByteArray verb(Command command);

// The line sent to a running copy: the verb, and for one that shows the settings window the
// launcher's activation token after a space, when `token` is one (see CommandSocket::isToken).
QByteArray request(Command command, const QByteArray& token);

// The activation token the launcher handed this process: XDG_ACTIVATION_TOKEN (Wayland), else
// DESKTOP_STARTUP_ID (X11); empty when there is none.
QByteArray launcherToken();

// The text of --help.
QString usage();

}  // namespace CommandLine
