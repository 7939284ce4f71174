/*
 * Opens the flag file without following links or blocking, reads at most its first three bytes,
 * and turns them into the flag's on or off.
 */
#include "mute_flag.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trevlo::helper {

bool read_mute_flag(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }

  // "on" alone or "on\n..." decide the flag; three bytes are enough to tell.
  char bytes[3] = {};
  size_t size = 0;
  bool regular = false;

  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    regular = true;
    while (size < sizeof(bytes)) {
      ssize_t n = ::read(fd, bytes + size, sizeof(bytes) - size);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        // A read error means off, even when some bytes were already read.
        regular = false; // unreadable
        break;
      }
      if (n == 0) {
        break;
      }
      size += static_cast<size_t>(n);
    }
  }

  ::close(fd);

  if (!regular || size < 2 || bytes[0] != 'o' || bytes[1] != 'n') {
    return false;
  }
  // For example, "on" gives size 2 and true, "on\n" gives true, and "one" fails because its third
  // byte is 'e'.
  return size == 2 || bytes[2] == '\n';
}

} // namespace trevlo::helper
