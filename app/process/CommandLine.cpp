/*
 * Turns the program's arguments into one command and builds the line that a second copy sends to
 * the running one. parse picks the command, and request joins verb() with a token from
 * launcherToken() when the command shows the settings window; usage is the --help text.
 */
#include "CommandLine.h"

#include <cstdlib>
#include <cstring>

#include "CommandSocket.h"

namespace CommandLine {

// Every argument is scanned, and the first unknown "--" option ends parsing with an error.
// Repeating an option is fine: "--toggle --toggle" gives toggle, while "--toggle --quit" is an
// error.
Parsed parse(int argc, const char* const* argv) {
  Parsed parsed;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    Command command;
    if (std::strcmp(arg, "--settings") == 0) {
      command = Command::settings;
    } else if (std::strcmp(arg, "--toggle") == 0) {
      command = Command::toggle;
    } else if (std::strcmp(arg, "--quit") == 0) {
      command = Command::quit;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      command = Command::help;
    } else if (std::strncmp(arg, "--", 2) == 0) {
      return {Command::none, QStringLiteral("unknown option '%1'").arg(QString::fromLocal8Bit(arg))};
    } else {
      continue;  // Qt's
    }
    if (parsed.command != Command::none && parsed.command != command) {
      return {Command::none, QStringLiteral("give one of --settings, --toggle and --quit")};
    }
    parsed.command = command;
  }
  return parsed;
}

QByteArray verb(Command command) {
  switch (command) {
    case Command::toggle: return QByteArrayLiteral("toggle");
    case Command::quit: return QByteArrayLiteral("quit");
    // none, settings and help all fall through to "settings", so a plain start asks the running
    // copy for its window.
    case Command::none:
    case Command::settings:
    case Command::help: break;
  }
  return QByteArrayLiteral("settings");
}

QByteArray request(Command command, const QByteArray& token) {
  QByteArray line = verb(command);
  // Example: none with token "abc" gives "settings abc". A token that fails isToken (empty,
  // holding a space or longer than 255 bytes) is left off, giving "settings".
  const bool shows = command == Command::none || command == Command::settings;
  if (shows && CommandSocket::isToken(token)) line += ' ' + token;
  return line;
}

QByteArray launcherToken() {
  // An empty variable counts as unset, so DESKTOP_STARTUP_ID is tried next.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && *value) return QByteArray(value);
  }
  return {};
}

QString usage() {
  return QStringLiteral(
      "Usage: Trevlo [--settings | --toggle | --quit]\n"
      "Mutes the built-in touchpad while a mouse you chose is connected, or always.\n"
      "\n"
      "Without an option Trevlo starts, or, when it is already running, shows its settings window.\n"
      "  --settings  show the settings window of the running copy (starts Trevlo if needed)\n"
      "  --toggle    turn muting on or off, as the hot key does (Trevlo must be running)\n"
      "  --quit      quit the running copy; the touchpad is no longer muted\n"
      "  --help      show this text\n"
      "\n"
      "Exit status: 0 once the running copy has the command; 1 when no copy is running (--toggle,\n"
      "--quit) or it does not answer; 2 for an option that is not understood.\n");
}

}  // namespace CommandLine
