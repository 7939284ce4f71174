#pragma once

#include <optional>

#include "CommandLine.h"
#include "InstanceLock.h"

// The start of the program, before the application object exists: reads the command line and
// takes the single-instance lock, or hands the command to the copy that holds it. Prints what the
// user needs to know on standard output (--help) or standard error.
namespace Startup {

// The exit code when this process is done (--help, arguments not understood, a command handed to
// the running copy or no copy to hand it to, no lock); nothing when this process is the running
// copy, with `lock` held and `command` set to what was asked of it.
std::optional<int> begin(int argc, char* argv[], InstanceLock& lock, CommandLine::Command& command);

}  // namespace Startup
