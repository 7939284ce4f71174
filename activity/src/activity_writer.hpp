#pragma once

// Writes the activity file (common's trevlo/activity_file.hpp) the way its readers rely on: whole,
// by renaming a new file over the old one in the same directory, so no reader ever sees a part.
//
// The new file is made beside the target under a fixed name ("." + the file's name + ".new"; one
// left by a crash is replaced), with mode 0640 whatever the umask, in the group given: through the
// directory's setgid bit in a normal installation, otherwise set explicitly (which needs the right
// to). The read grant of the user at the machine is not this writer's business: a default ACL entry
// that the seat daemon keeps on the directory is inherited by every new file at its creation.
//
// The directory is made when it is missing (mode 3775, root and the group, as tmpfiles makes it),
// so the writer works when it starts before the directory exists or after someone removed it.
//
// Failure: write() returns the first system error and leaves the previous file in place; the next
// write() tries again. Problems that do not stop the file from being written (the group or the ACL
// could not be set) go to `warn`, once until it works again.
// Threads: one caller at a time.

#include <trevlo/activity_file.hpp>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace trevlo::activity {

class activity_writer {
public:
  using warn_function = std::function<void(const std::string&)>;

  activity_writer(std::filesystem::path path, std::optional<gid_t> group, warn_function warn);

  // Writes the file unless it already holds exactly these entries from this writer's last
  // successful write.
  std::error_code write(const std::vector<activity_file::entry>& entries);

  // Removes the file (at a clean stop: no writer, no file).
  void remove();

  const std::filesystem::path& path() const { return path_; }

private:
  std::error_code replace(const std::string& text);
  std::error_code make_directory();

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  std::optional<gid_t> group_;
  warn_function warn_;
  std::optional<std::string> written_;
  bool group_warned_ = false;
};

}  // namespace trevlo::activity
