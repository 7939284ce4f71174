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

// A few attempts where someone in the flag directory's group races us for a name.
constexpr int attempts = 3;

void write_word(int fd, const char* word, size_t size, std::error_code& error) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, word + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<uid_t> grantee_of(const std::optional<active_session>& active) {
  // Root writes the file anyway; greeters, lock screens and sessions on their way out are nobody's.
  // The seat names its active session a moment before that session's own record says "active"
  // (it still says "online"): the seat's word counts.
  if (!active || active->session_class != "user" || active->state == "closing" || active->uid == 0) return std::nullopt;
  return active->uid;
}

action decide(const file_state& file, std::optional<uid_t> grantee, const std::optional<handed>& last) {
  if (!file.usable) return action::replace;
  const bool stray = std::any_of(file.granted.begin(), file.granted.end(), [&](uid_t user) { return user != grantee; });
  if (stray) return action::replace;
  const bool exact = grantee ? file.granted.size() == 1 : file.granted.empty();
  if (!last) return exact ? (file.mode_ok ? action::keep : action::regrant) : action::replace;
  // Someone else held it last: whatever they opened must go, and so must their word.
  if (last->grantee && last->grantee != grantee) return action::replace;
  // A new user after nobody: the flag says "off" before they may write.
  if (!last->grantee && grantee) return action::replace;
  return exact && file.mode_ok ? action::keep : action::regrant;
}

int inspect(const std::filesystem::path& path, file_state& file, std::error_code& error) {
  error.clear();
  file = {};
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ELOOP && errno != EACCES && errno != ENXIO && errno != EISDIR &&
        errno != ENODEV && errno != ETXTBSY) {
      error = last_error();
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = last_error();
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  file.granted = granted_users(fd, error);
  if (error) {
    ::close(fd);
    return -1;
  }
  file.usable = true;
  file.mode_ok = (st.st_mode & 07777) == flag_mode;
  return fd;
}

// The users named in `acl`, sorted; frees it.
static std::vector<uid_t> named_users(acl_t acl) {
  std::vector<uid_t> users;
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

static void set_acl(int fd, const std::string& text, std::error_code& error) {
  acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) {
    error = last_error();
    return;
  }
  if (::acl_set_fd(fd, acl) != 0) error = last_error();
  ::acl_free(acl);
}

void regrant(int fd, std::optional<uid_t> grantee, std::error_code& error) {
  error.clear();
  if (::fchmod(fd, flag_mode) != 0) {
    error = last_error();
    return;
  }
  std::string text = "u::rw-,g::rw-,o::r--";
  if (grantee) text += ",u:" + std::to_string(*grantee) + ":rw-,m::rw-";
  set_acl(fd, text, error);
}

std::vector<uid_t> default_readers(const std::filesystem::path& directory, std::error_code& error) {
  error.clear();
  acl_t acl = ::acl_get_file(directory.c_str(), ACL_TYPE_DEFAULT);
  if (acl == nullptr) {
    error = last_error();
    return {};
  }
  return named_users(acl);
}

void set_default_reader(const std::filesystem::path& directory, std::optional<uid_t> reader, std::error_code& error) {
  error.clear();
  if (!reader) {
    if (::acl_delete_def_file(directory.c_str()) != 0) error = last_error();
    return;
  }
  const std::string text = "u::rwx,u:" + std::to_string(*reader) + ":r--,g::r-x,m::r-x,o::r-x";
  acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) {
    error = last_error();
    return;
  }
  if (::acl_set_file(directory.c_str(), ACL_TYPE_DEFAULT, acl) != 0) error = last_error();
  ::acl_free(acl);
}

void set_reader(int fd, std::optional<uid_t> reader, std::error_code& error) {
  error.clear();
  std::string text = "u::rw-,g::r--,o::---";
  if (reader) text += ",u:" + std::to_string(*reader) + ":r--,m::r--";
  set_acl(fd, text, error);
}

void open_to_all(const std::filesystem::path& socket, std::error_code& error) {
  error.clear();
  acl_t acl = ::acl_from_text("u::rw-,g::rw-,o::rw-");
  if (acl == nullptr) {
    error = last_error();
    return;
  }
  if (::acl_set_file(socket.c_str(), ACL_TYPE_ACCESS, acl) != 0) error = last_error();
  ::acl_free(acl);
}

void replace(const std::filesystem::path& path, std::optional<uid_t> grantee, int old_fd, std::error_code& error) {
  error.clear();
  const std::filesystem::path next = path.string() + ".new";
  int fd = -1;
  for (int attempt = 0; attempt < attempts && fd < 0; ++attempt) {
    // Whatever is there (a leftover of ours, or something planted) goes; only a file made here is used.
    if (::unlink(next.c_str()) != 0 && errno != ENOENT) {
      error = last_error();
      return;
    }
    fd = ::open(next.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      error = last_error();
      return;
    }
  }
  if (fd < 0) {
    error = std::make_error_code(std::errc::file_exists);
    return;
  }
  auto fail = [&] {
    ::unlink(next.c_str());
    ::close(fd);
  };
  regrant(fd, grantee, error);
  if (error) return fail();
  std::error_code full;
  // The old file's space, filled by its user perhaps, is freed before the new word needs room.
  if (old_fd >= 0 && ::ftruncate(old_fd, 0) != 0) {
    // Then the word may not fit, and the new file stays empty (below).
  }
  write_word(fd, "off", 3, full);
  if (full && full != std::errc::no_space_on_device) {
    error = full;
    return fail();
  }
  if (full && ::ftruncate(fd, 0) != 0) {
    error = last_error();
    return fail();
  }
  if (::rename(next.c_str(), path.c_str()) != 0) {
    error = last_error();
    return fail();
  }
  ::close(fd);
}

std::vector<uid_t> granted_users(int fd, std::error_code& error) {
  error.clear();
  acl_t acl = ::acl_get_fd(fd);
  if (acl == nullptr) {
    error = last_error();
    return {};
  }
  return named_users(acl);
}

bool leave_off_for(const std::optional<write_report>& last, bool writer_may_write, const struct stat& now) {
  return last && last->on != 0 && writer_may_write && S_ISREG(now.st_mode) && now.st_nlink == 1 &&
         trevlo::flag_file::same_file(*last, now);
}

void write_off(int fd, std::error_code& error) {
  error.clear();
  if (::ftruncate(fd, 0) != 0) {
    error = last_error();
    return;
  }
  write_word(fd, "off", 3, error);
}

}  // namespace trevlo::seat_access
