/*
 * Prepares the socket's directory: it creates missing parents, then the directory with mode 0700,
 * then checks with lstat what is really there, so an existing directory is judged like a new one.
 * Every failure comes back as one sentence, not an exception.
 */
#include "socket_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace trevlo::vhid_service {

std::string prepare_socket_directory(const std::filesystem::path& directory) {
  if (directory.empty()) {
    return "the socket path has no directory";
  }

  std::error_code ec;
  auto parent = directory.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return "cannot create " + parent.string() + ": " + ec.message();
    }
  }

  // An entry that already exists, directory or not, is judged by the checks below.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create " + directory.string() + ": " + std::generic_category().message(errno);
  }

  // lstat rather than stat, so a symbolic link to a directory fails the S_ISDIR test instead of
  // being followed.
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    return "cannot inspect " + directory.string() + ": " + std::generic_category().message(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return directory.string() + " is not a directory";
  }
  if (st.st_uid != ::geteuid()) {
    return directory.string() + " belongs to user " + std::to_string(st.st_uid) + ", not to user " +
           std::to_string(::geteuid());
  }
  // Example: mode 0750 & 077 is 050, which is non-zero, so the directory is refused and reported
  // as 0750.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return directory.string() + " has mode " + mode +
           "; the socket needs a directory that only its owner can enter (0700)";
  }
  return {};
}

} // namespace trevlo::vhid_service
