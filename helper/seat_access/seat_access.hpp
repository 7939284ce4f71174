#pragma once

// Who may write the mute flag file: the user at the machine, as logind sees it.
//
// The person in front of seat0 (logind's active session there, a session of class "user") gets
// one ACL entry on the flag file, as logind's uaccess gives that person the input devices. Nobody
// else gets one: the flag file itself is root:trevlo 0664, so members of the group trevlo keep
// their access and everybody else may only read.
//
// A handover never changes the file that the previous user could open. It makes a new file with
// "off" in it and the new user's entry, and renames it over the old one: whatever the previous user
// still holds (a descriptor, a shared mapping, a process outside the session) then reaches only the
// old, unlinked file, which nobody reads. The previous user loses access at the rename, and at that
// same instant the flag says "off". A switch between two sessions of one user is no handover: the
// user keeps the file and its word.
//
// Threads: none of its own; every call is synchronous and made on the daemon's one thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <trevlo/flag_write_report.hpp>

namespace trevlo::seat_access {

// seat0's active session, as logind reports it.
struct active_session {
  std::string id;
  uid_t uid = 0;
  std::string session_class;  // "user", "greeter", "lock-screen", "background", ...
  std::string state;          // "online", "active", "closing"
};

// The user who may write the flag now: the active session's user, if that session is a user's own
// (not a login or lock screen, not on its way out, not root's).
std::optional<uid_t> grantee_of(const std::optional<active_session>& active);

// The flag file as found at its path.
struct file_state {
  // A regular file owned by this process's user with exactly one name. Anything else (missing, a
  // link, a FIFO, someone else's file, a hard link to a file elsewhere) is never changed, only
  // replaced.
  bool usable = false;
  bool mode_ok = false;         // 0664
  std::vector<uid_t> granted;   // the users named in its access list, sorted
};

// What the last handover of this process left: nullopt before the first one.
struct handed {
  std::optional<uid_t> grantee;
};

enum class action {
  keep,     // the file is as it should be
  regrant,  // the same user keeps the file and its word; its mode or access list is put right
  replace,  // a new file with "off" and the grantee's entry is renamed over the old one
};

// `grantee`: who should hold the grant now (grantee_of). `last`: what this process handed last.
//
// A new file whenever someone may still hold access they should no longer have: the file is not
// usable, it grants anyone but the grantee, or it was last handed to another user. Without a
// handover of its own to go by (just started), a file that does not grant exactly the grantee is
// taken to have changed hands while nobody watched.
action decide(const file_state& file, std::optional<uid_t> grantee, const std::optional<handed>& last);

// Opens the file at `path` for reading and writing, without following a link or blocking, and
// describes it; -1 (and `file.usable` false) when there is nothing to open. `error` is set only for
// failures other than "not there" or "not a file of ours".
int inspect(const std::filesystem::path& path, file_state& file, std::error_code& error);

// Puts a usable file right in place: mode 0664 and exactly one named user, `grantee`, or none.
void regrant(int fd, std::optional<uid_t> grantee, std::error_code& error);

// Makes `<path>.new` beside `path` with "off" in it, mode 0664 and `grantee`'s entry, and renames it
// over `path`. `old_fd`, the file being replaced (or -1), is emptied first: its space goes back to
// the new file's word, whatever its previous user wrote into it. When even then there is no room for
// "off", the new file stays empty, which every reader takes as "off" too.
void replace(const std::filesystem::path& path, std::optional<uid_t> grantee, int old_fd, std::error_code& error);

// The users named in the file's access ACL, sorted.
std::vector<uid_t> granted_users(int fd, std::error_code& error);

// The activity file beside the flag (trevlo/activity_file.hpp) is the seat user's to read, through
// a default entry on the directory (user:<uid>:r), which every file made there inherits, and the
// same entry on the activity file there now. The directory's default entries: owner rwx, the reader
// r, group and others r-x; none at all while nobody holds the seat.
std::vector<uid_t> default_readers(const std::filesystem::path& directory, std::error_code& error);
void set_default_reader(const std::filesystem::path& directory, std::optional<uid_t> reader, std::error_code& error);
// The activity file's access list: its mode 0640 and `reader`'s read entry, if any.
void set_reader(int fd, std::optional<uid_t> reader, std::error_code& error);
// A socket beside the flag that anyone may connect to, whatever the directory's default entries.
void open_to_all(const std::filesystem::path& socket, std::error_code& error);

using trevlo::flag_file::write_report;

// A writer whose connection ended without a goodbye is gone: the root side writes "off" over its
// last word when that word was "on", the file is still exactly as that write left it, and the
// writer may write the file now (so it could have written "off" itself; a user who lost the seat
// since cannot reach the new user's file this way).
bool leave_off_for(const std::optional<write_report>& last, bool writer_may_write, const struct stat& now);

// Writes "off" in place into `fd`, for a writer that is gone.
void write_off(int fd, std::error_code& error);

}  // namespace trevlo::seat_access
