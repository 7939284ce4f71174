#pragma once

// The mute flag file that the application writes and the helper follows, as the helper reads it.

#include <trevlo/flag_file.hpp>

#include <filesystem>

namespace trevlo::helper {

// The flag file's path (trevlo/flag_file.hpp: the platform's, or TREVLO_STATE_FILE).
inline std::filesystem::path state_file_path() { return trevlo::flag_file::path(); }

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
