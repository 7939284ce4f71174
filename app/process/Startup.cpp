/*
 * Decides, before the application object exists, whether this process carries on. It parses the
 * arguments and answers --help or a parse error at once. Otherwise it takes the instance lock, or
 * forwards the command over the command socket in the lock's directory to the copy that holds it.
 * A returned number is the exit code; an empty result means the caller keeps the lock and runs
 * with `command`.
 */
#include "Startup.h"

#include <cstdio>

#include "CommandSocket.h"

namespace Startup {

std::optional<int> begin(int argc, char* argv[], InstanceLock& lock, CommandLine::Command& command) {
  const CommandLine::Parsed parsed = CommandLine::parse(argc, argv);
  if (!parsed.error.isEmpty()) {
    std::fprintf(stderr, "trevlo: %s (see Trevlo --help)\n", qUtf8Printable(parsed.error));
    // Exit code 2 is kept for arguments not understood; every other failure below returns 1.
    return 2;
  }
  if (parsed.command == CommandLine::Command::help) {
    std::fputs(qUtf8Printable(CommandLine::usage()), stdout);
    return 0;
  }
  command = parsed.command;
  // Toggle and quit only make sense for a copy that is already running. A first copy asked for
  // them reports that it is not running and exits with 1, and the lock it has just taken ends with
  // the process.
  const bool remoteOnly = command == CommandLine::Command::toggle || command == CommandLine::Command::quit;

  // One copy per user. A second start hands its command to the running copy (a plain start shows
  // its settings window) and leaves, before anything touches the flag file.
  switch (lock.acquire()) {
    case InstanceLock::Result::acquired:
      if (remoteOnly) {
        std::fprintf(stderr, "trevlo: Trevlo is not running\n");
        return 1;
      }
      return std::nullopt;
    case InstanceLock::Result::alreadyRunning: {
      const auto sent = CommandSocket::send(lock.directory(), CommandLine::request(command, CommandLine::launcherToken()));
      if (sent.delivery != CommandSocket::Delivery::delivered) {
        std::fprintf(stderr, "trevlo: already running for this user, but it does not take the command: %s\n",
                     qUtf8Printable(sent.error));
        return 1;
      }
      if (command == CommandLine::Command::none) {
        std::fprintf(stderr, "trevlo: already running for this user; its settings window is shown\n");
      }
      return 0;
    }
    case InstanceLock::Result::failed:
      std::fprintf(stderr, "trevlo: cannot take the single-instance lock: %s\n", qUtf8Printable(lock.error()));
      return 1;
  }
  // Reached only for a value outside the three results of `acquire`.
  return 1;
}

}  // namespace Startup
