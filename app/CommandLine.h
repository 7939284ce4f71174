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

// The text of --help.
QString usage();

}  // namespace CommandLine
