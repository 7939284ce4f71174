#pragma once

// Who may write the mute flag file: the user at the machine, as logind sees it.
//
// The person in front of seat0 (logind's active session there, a session of class "user") gets
// one ACL entry on the flag file, as logind's uaccess gives that person the input devices. Nobody
// else gets one: the flag file itself is root:trevlo 0664, so members of the group trevlo keep
// their access and everybody else may only read. When the active session changes, the flag says
// "off" before the next user is let in, so the touchpad never stays muted for someone who did not
// ask for it; the next user's Trevlo then states its own decision.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace trevlo::seat_access {

// seat0's active session, as logind reports it.
struct active_session {
  std::string id;
  uid_t uid = 0;
  std::string session_class;  // "user", "greeter", "lock-screen", "background", ...
  std::string state;          // "online", "active", "closing"
};

struct decision {
  std::optional<uid_t> grantee;  // the one user with an ACL entry, if any
  bool write_off = false;        // say "off" before anyone else may write
};

// `active`: seat0's active session, none when there is none.
// `previous_session`: the active session handled last ("" for none); nullopt when nothing was
// handled yet (this process just started), in which case the grants found on the file tell
// whether the seat changed hands meanwhile.
// `granted`: the users the flag file grants now. Whoever of them loses the grant loses their word
// too: the flag says "off" first.
decision decide(const std::optional<active_session>& active, const std::optional<std::string>& previous_session,
                const std::vector<uid_t>& granted);

// The flag file as this process keeps it: a regular file owned by this process's user, mode 0664,
// with "off" in it when it is made. Anything else at the path (someone else's file, a link, a
// FIFO) is removed and replaced. Returns an open descriptor, or -1 with `error` set.
int open_flag_file(const std::filesystem::path& path, std::error_code& error);

// The users named in the file's access ACL.
std::vector<uid_t> granted_users(int fd, std::error_code& error);

// Leaves the file's ACL with exactly one named user, `grantee`, or none. Always sets it, so that a
// watcher of the file sees the attribute change that ends a handover.
void grant(int fd, std::optional<uid_t> grantee, std::error_code& error);

// Overwrites the file in place with "off", as the application does.
void write_off(int fd, std::error_code& error);

}  // namespace trevlo::seat_access
