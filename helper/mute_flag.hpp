#pragma once

// The mute flag file that the application writes and the helper follows.
//
//   macOS: /Library/Application Support/trevlo/state
//   Linux: /run/trevlo/state
//
// TREVLO_STATE_FILE, when set and not empty, replaces the path (tests and packaging only); it is
// read once, on the first call of state_file_path().

#include <filesystem>

namespace trevlo::helper {

inline constexpr const char* state_file_environment_variable = "TREVLO_STATE_FILE";
inline constexpr const char* macos_state_file = "/Library/Application Support/trevlo/state";
inline constexpr const char* linux_state_file = "/run/trevlo/state";

std::filesystem::path state_file_path();

// True exactly when `path` names a regular file whose first line (the bytes before the first line
// feed, or the whole file without one) is "on".
//
// The helper runs as root and the file lies in a directory its user can write, so the file is read
// defensively: a symbolic link is not followed, opening never blocks (a FIFO or a device node
// cannot hang or trigger anything), a terminal never becomes the helper's controlling terminal,
// only a regular file is read, and only its first three bytes.
// A link, FIFO, device, directory, socket, missing or unreadable file all mean off.
bool read_mute_flag(const std::filesystem::path& path);

} // namespace trevlo::helper
