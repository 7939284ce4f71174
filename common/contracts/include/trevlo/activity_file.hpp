#pragma once

// The activity file: when each pointing device was last used, to the second. trevlo-activity
// (root) writes it; the application of the user at the machine reads it.
//
//   Linux: /run/trevlo/activity, beside the mute flag, root:trevlo mode 0640 (the group from the
//   directory's setgid bit). The user of seat0's active session may read it through an ACL entry
//   that the seat daemon keeps as a default entry on the directory (user:<uid>:r), which every new
//   file inherits when it is made; at a handover the seat daemon moves that entry and the one on
//   the current file, and puts right a file renamed into place in between.
//   TREVLO_ACTIVITY_FILE, when set and not empty, replaces the path (tests and packaging only); it
//   is read once, on the first call of path().
//
// The writer replaces the file whole (a new file in the same directory, renamed over the old one),
// so a reader sees the old content or the new, never a mix, and a descriptor opened earlier keeps
// showing the old content. While the writer runs the file exists; a clean stop removes it.
//
// Grammar, in bytes:
//
//   file     = *line                              ; at most max_lines lines, in no set order
//   line     = seconds SP hid-id SP name LF       ; at most max_line_bytes bytes, LF included
//   seconds  = "0" / (%x31-39 0*18DIGIT)          ; Unix time of the last input, whole seconds
//   hid-id   = 4HEXUP ":" 8HEXUP ":" 8HEXUP        ; bus, vendor and product, as the kernel writes
//   HEXUP    = DIGIT / %x41-46                     ;   HID_ID ("0003:0000046D:0000C077")
//   name     = 0*127(%x20-7E / %x80-FF)            ; HID_NAME as the kernel has it; no control byte
//
// One line per device identity (hid-id and name together, which is what the application keys a
// device by) that has reported input since the writer started and is still present; an identity
// appears at most once. Nothing else leaves the root side: no coordinates, no buttons, no time
// finer than a second.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace trevlo::activity_file {

inline constexpr const char* environment_variable = "TREVLO_ACTIVITY_FILE";
inline constexpr const char* linux_path = "/run/trevlo/activity";
// The file's group and mode; the group is the one whose members may also write the mute flag.
inline constexpr const char* group_name = "trevlo";
inline constexpr mode_t file_mode = 0640;

inline constexpr std::size_t max_lines = 32;
inline constexpr std::size_t max_seconds_digits = 19;
inline constexpr std::size_t hid_id_bytes = 22;
inline constexpr std::size_t max_name_bytes = 127;
inline constexpr std::size_t max_line_bytes = max_seconds_digits + 1 + hid_id_bytes + 1 + max_name_bytes + 1;
inline constexpr std::size_t max_file_bytes = max_lines * max_line_bytes;

struct entry {
  std::int64_t last_input = 0;  // Unix time, seconds
  std::string hid_id;
  std::string name;

  friend bool operator==(const entry&, const entry&) = default;
};

// The path in use: TREVLO_ACTIVITY_FILE or linux_path.
std::filesystem::path path();

bool valid_hid_id(std::string_view text);
bool valid_name(std::string_view text);

// The file's bytes for these entries, in the given order. Fails with invalid_argument when an
// entry breaks the grammar (a negative time, a malformed hid-id or name, an identity twice) and
// with file_too_large when there are more than max_lines.
std::string format(const std::vector<entry>& entries, std::error_code& error);

// The entries of a file's bytes. Any departure from the grammar fails the whole file:
//   invalid_argument      a line that does not match, a missing final LF, an identity twice;
//   value_too_large       a line longer than max_line_bytes;
//   file_too_large        more than max_file_bytes bytes, or more than max_lines lines.
std::vector<entry> parse(std::string_view text, std::error_code& error);

// Reads and parses the file at `path`, without following a symbolic link, without blocking on a
// FIFO, and never more than max_file_bytes + 1 bytes. Besides parse()'s errors and the system's:
//   not_supported         not a regular file;
//   permission_denied     not owned by `owner` (the application passes 0: only root's file counts).
std::vector<entry> read(const std::filesystem::path& path, uid_t owner, std::error_code& error);

}  // namespace trevlo::activity_file
