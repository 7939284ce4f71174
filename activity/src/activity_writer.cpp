#include "activity_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace trevlo::activity {

namespace {

// A directory made here is the same as tmpfiles makes it: setgid (new files are in the group) and
// sticky (a group member cannot replace root's files).
constexpr mode_t directory_mode = 03775;

std::error_code last_error() {
  return {errno, std::system_category()};
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

activity_writer::activity_writer(std::filesystem::path path, std::optional<gid_t> group, warn_function warn)
    : path_(std::move(path)), group_(group), warn_(std::move(warn)) {
  std::string name = path_.filename().string();
  name.insert(name.begin(), '.');
  name += ".new";
  temporary_ = path_.parent_path() / name;
}

std::error_code activity_writer::write(const std::vector<activity_file::entry>& entries) {
  std::error_code ec;
  const std::string text = activity_file::format(entries, ec);
  if (ec) {
    return ec;
  }
  if (written_ && *written_ == text) {
    return {};
  }
  ec = replace(text);
  if (ec == std::errc::no_such_file_or_directory && !make_directory()) {
    ec = replace(text);
  }
  if (!ec) {
    written_ = text;
  }
  return ec;
}

void activity_writer::remove() {
  ::unlink(path_.c_str());
  ::unlink(temporary_.c_str());
  written_.reset();
}

std::error_code activity_writer::make_directory() {
  const auto dir = path_.parent_path();
  if (::mkdir(dir.c_str(), 0755) != 0) {
    return errno == EEXIST ? std::error_code{} : last_error();
  }
  if (group_ && ::chown(dir.c_str(), static_cast<uid_t>(-1), *group_) == 0) {
    ::chmod(dir.c_str(), directory_mode);
  }
  return {};
}

std::error_code activity_writer::replace(const std::string& text) {
  // A file under the fixed name is either a leftover of this process's or someone's attempt to
  // have it written through: gone either way, and O_EXCL makes sure the new one is this process's.
  if (::unlink(temporary_.c_str()) != 0 && errno != ENOENT) {
    return last_error();
  }
  const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        activity_file::file_mode);
  if (fd < 0) {
    return last_error();
  }
  std::error_code ec;
  struct stat st {};
  if (::fchmod(fd, activity_file::file_mode) != 0 || ::fstat(fd, &st) != 0) {
    ec = last_error();
  }
  // In a setgid directory the file is already in the directory's group, which is the one the
  // installation means (and the only one this process may see under a user namespace of its own).
  struct stat dir_st {};
  const bool inherits_group = ::stat(temporary_.parent_path().c_str(), &dir_st) == 0 && (dir_st.st_mode & S_ISGID) != 0 &&
                              dir_st.st_gid == st.st_gid;
  if (!ec && group_ && !inherits_group && st.st_gid != *group_) {
    if (::fchown(fd, static_cast<uid_t>(-1), *group_) != 0) {
      if (!group_warned_ && warn_) {
        warn_("cannot give " + path_.string() + " to its group (" + last_error().message() + "); only root can read it");
      }
      group_warned_ = true;
    } else {
      group_warned_ = false;
    }
  }

  if (!ec && !write_all(fd, text)) {
    ec = last_error();
  }
  if (::close(fd) != 0 && !ec) {
    ec = last_error();
  }
  if (!ec && ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    ec = last_error();
  }
  if (ec) {
    ::unlink(temporary_.c_str());
  }
  return ec;
}

}  // namespace trevlo::activity
