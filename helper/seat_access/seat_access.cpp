#include "seat_access.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace trevlo::seat_access {

namespace {

constexpr mode_t flag_mode = 0664;

std::error_code last_error() { return {errno, std::system_category()}; }

bool grants_user(const active_session& session) {
  // Root writes the file anyway; greeters, lock screens and sessions on their way out are nobody's.
  // The seat names its active session a moment before that session's own record says "active"
  // (it still says "online"): the seat's word counts.
  return session.session_class == "user" && session.state != "closing" && session.uid != 0;
}

}  // namespace

decision decide(const std::optional<active_session>& active, const std::optional<std::string>& previous_session,
                const std::vector<uid_t>& granted) {
  decision result;
  if (active && grants_user(*active)) result.grantee = active->uid;

  if (previous_session) {
    // A new session on the seat, or someone losing the grant (their session is closing, say):
    // their last word must not stand.
    const bool someone_loses = std::any_of(granted.begin(), granted.end(),
                                           [&](uid_t user) { return user != result.grantee; });
    result.write_off = (active ? active->id : std::string()) != *previous_session || someone_loses;
  } else {
    // Just started: a grant for anyone but the current grantee means the seat changed hands while
    // nobody watched, and that user's last word must not stand.
    const bool same = result.grantee ? (granted.size() == 1 && granted.front() == *result.grantee) : granted.empty();
    result.write_off = !same;
  }
  return result;
}

int open_flag_file(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        error = last_error();
        ::close(fd);
        return -1;
      }
      if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        if ((st.st_mode & 07777) != flag_mode && ::fchmod(fd, flag_mode) != 0) {
          error = last_error();
          ::close(fd);
          return -1;
        }
        return fd;
      }
      ::close(fd);
    }
    if (fd < 0 && errno != ENOENT && errno != ELOOP && errno != EACCES && errno != ENXIO) {
      error = last_error();
      return -1;
    }
    // Not ours, not a regular file, or missing: make it anew.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = last_error();
      return -1;
    }
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, flag_mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // someone made one meanwhile: look at it again
      error = last_error();
      return -1;
    }
    if (::fchmod(fd, flag_mode) != 0) {
      error = last_error();
      ::close(fd);
      return -1;
    }
    write_off(fd, error);
    if (error) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  error = std::make_error_code(std::errc::file_exists);
  return -1;
}

std::vector<uid_t> granted_users(int fd, std::error_code& error) {
  error.clear();
  std::vector<uid_t> users;
  acl_t acl = ::acl_get_fd(fd);
  if (acl == nullptr) {
    error = last_error();
    return users;
  }
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; ::acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    if (auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(entry))) {
      users.push_back(*qualifier);
      ::acl_free(qualifier);
    }
  }
  ::acl_free(acl);
  std::sort(users.begin(), users.end());
  return users;
}

void grant(int fd, std::optional<uid_t> grantee, std::error_code& error) {
  error.clear();
  std::string text = "u::rw-,g::rw-,o::r--";
  if (grantee) text += ",u:" + std::to_string(*grantee) + ":rw-,m::rw-";
  acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) {
    error = last_error();
    return;
  }
  if (::acl_set_fd(fd, acl) != 0) error = last_error();
  ::acl_free(acl);
}

void write_off(int fd, std::error_code& error) {
  error.clear();
  static constexpr char word[] = {'o', 'f', 'f'};
  if (::ftruncate(fd, 0) != 0) {
    error = last_error();
    return;
  }
  size_t done = 0;
  while (done < sizeof(word)) {
    const ssize_t n = ::pwrite(fd, word + done, sizeof(word) - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace trevlo::seat_access
