#pragma once

// The mute flag file: the application writes "on" or "off" into it, the helper follows it, the
// seat daemon gives the active user the right to write it, the application's guardian leaves "off"
// in it. Its path is the platform's (trevlo/platform_values.hpp):
//
//   macOS: /Library/Application Support/trevlo/state
//   Linux: /run/trevlo/state
//
// TREVLO_STATE_FILE, when set and not empty, replaces the path (tests and packaging only); it is
// read once per process, on the first call of path().

#include <trevlo/this_platform.hpp>

#include <cstdlib>
#include <filesystem>

namespace trevlo::flag_file {

inline constexpr const char* environment_variable = "TREVLO_STATE_FILE";

// Thread-safe; the first call reads the environment.
inline const std::filesystem::path& path() {
  static const std::filesystem::path value = [] {
    const char* replacement = std::getenv(environment_variable);
    return std::filesystem::path(replacement != nullptr && *replacement != '\0' ? replacement
                                                                                : this_platform.state_file);
  }();
  return value;
}

} // namespace trevlo::flag_file
