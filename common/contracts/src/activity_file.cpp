/*
 * Implements the activity file's contract: the cached path, the field checks, format(), parse()
 * and read(). format() and parse() use the same field checks (valid_hid_id, valid_name) and the
 * same rule that a hid-id and name pair appears once, so format()'s output always passes parse().
 * read() opens the file without following a link or blocking, checks that it is a regular file
 * with the expected owner, reads at most one byte past the size limit and passes the bytes to
 * parse(). Each failure is set in the error_code argument and returns an empty result.
 */
#include "trevlo/activity_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

namespace trevlo::activity_file {

namespace {

// Only upper-case A to F is accepted, so a lower-case "0000046d" fails.
bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "0", or 1 to 19 digits without a leading zero, within int64.
bool parse_seconds(std::string_view text, std::int64_t& value) {
  // "0" passes but "007" fails, which keeps each time to a single spelling.
  if (text.empty() || text.size() > max_seconds_digits || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  std::int64_t n = 0;
  for (char c : text) {
    if (!is_digit(c)) {
      return false;
    }
    const int digit = c - '0';
    // Checks for overflow before multiplying. For "9223372036854775808", the last step has n =
    // 922337203685477580, which is above (INT64_MAX - 8) / 10 = 922337203685477579, so it fails.
    // With 7 as the last digit the limit is 922337203685477580, so INT64_MAX itself passes.
    if (n > (INT64_MAX - digit) / 10) {
      return false;
    }
    n = n * 10 + digit;
  }
  // The result is written only on success.
  value = n;
  return true;
}

std::error_code make(std::errc e) {
  return std::make_error_code(e);
}

}  // namespace

std::filesystem::path path() {
  // A function-local static is set up once and is thread-safe, so a later change to the
  // environment has no effect.
  static const std::filesystem::path value = [] {
    const char* env = std::getenv(environment_variable);
    return std::filesystem::path(env != nullptr && *env != '\0' ? env : linux_path);
  }();
  return value;
}

bool valid_hid_id(std::string_view text) {
  // The colons are at offsets 4 and 13, as in "0003:0000046D:0000C077": 4 digits, then 8, then 8.
  if (text.size() != hid_id_bytes || text[4] != ':' || text[13] != ':') {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && i != 13 && !is_upper_hex(text[i])) {
      return false;
    }
  }
  return true;
}

bool valid_name(std::string_view text) {
  if (text.size() > max_name_bytes) {
    return false;
  }
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Rejects control bytes and DEL; bytes 0x80 to 0xFF pass, and an empty name is valid.
    if (byte < 0x20 || byte == 0x7f) {
      return false;
    }
  }
  return true;
}

std::string format(const std::vector<entry>& entries, std::error_code& error) {
  error.clear();
  if (entries.size() > max_lines) {
    error = make(std::errc::file_too_large);
    return {};
  }
  // The views point into the caller's entries, which outlive this set. An identity is the hid-id
  // and name together, so one hid-id may appear with two different names.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::string text;
  for (const auto& e : entries) {
    if (e.last_input < 0 || !valid_hid_id(e.hid_id) || !valid_name(e.name) || !seen.emplace(e.hid_id, e.name).second) {
      error = make(std::errc::invalid_argument);
      return {};
    }
    // to_string of a non-negative int64 has no leading zero, so parse_seconds accepts what is
    // written here.
    text += std::to_string(e.last_input);
    text += ' ';
    text += e.hid_id;
    text += ' ';
    text += e.name;
    text += '\n';
  }
  return text;
}

std::vector<entry> parse(std::string_view text, std::error_code& error) {
  error.clear();
  std::vector<entry> entries;
  // The whole-size limit is 32 × 171 = 5472 bytes.
  if (text.size() > max_file_bytes) {
    error = make(std::errc::file_too_large);
    return {};
  }
  std::set<std::pair<std::string, std::string>> seen;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      // The last line has no LF. A remainder of max_line_bytes (171) bytes or more could only end
      // in a line of 172 bytes or more, so it is reported as too long rather than malformed.
      error = make(text.size() >= max_line_bytes ? std::errc::value_too_large : std::errc::invalid_argument);
      return {};
    }
    // end + 1 counts the line's LF.
    if (end + 1 > max_line_bytes) {
      error = make(std::errc::value_too_large);
      return {};
    }
    // Checked before the 33rd line is parsed, so any 33rd line gives file_too_large, even a
    // malformed one.
    if (entries.size() == max_lines) {
      error = make(std::errc::file_too_large);
      return {};
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);

    entry e;
    // The first space ends the seconds. The hid-id has a fixed width, so the name may itself
    // contain spaces.
    const auto first = line.find(' ');
    if (first == std::string_view::npos || !parse_seconds(line.substr(0, first), e.last_input)) {
      error = make(std::errc::invalid_argument);
      return {};
    }
    const std::string_view rest = line.substr(first + 1);
    if (rest.size() < hid_id_bytes + 1 || rest[hid_id_bytes] != ' ' || !valid_hid_id(rest.substr(0, hid_id_bytes)) ||
        !valid_name(rest.substr(hid_id_bytes + 1))) {
      error = make(std::errc::invalid_argument);
      return {};
    }
    // Copied into owned strings because the entries outlive the input view.
    e.hid_id = rest.substr(0, hid_id_bytes);
    e.name = rest.substr(hid_id_bytes + 1);
    if (!seen.emplace(e.hid_id, e.name).second) {
      error = make(std::errc::invalid_argument);
      return {};
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<entry> read(const std::filesystem::path& path, uid_t owner, std::error_code& error) {
  error.clear();
  // O_NOFOLLOW fails on a symbolic link, O_NONBLOCK keeps the open from waiting on a FIFO, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = std::error_code(errno, std::system_category());
    return {};
  }
  struct stat st {};
  std::string text;
  // fstat works on the open descriptor, so the type and owner checks apply to the very file that
  // is read, not to whatever the path names later.
  if (::fstat(fd, &st) != 0) {
    error = std::error_code(errno, std::system_category());
  } else if (!S_ISREG(st.st_mode)) {
    error = make(std::errc::not_supported);
  } else if (st.st_uid != owner) {
    error = make(std::errc::permission_denied);
  } else {
    // One byte past the limit tells a file that is too large from one that is just full.
    text.resize(max_file_bytes + 1);
    std::size_t size = 0;
    // Reads until end of file or until the buffer is full; an interrupted read is retried.
    while (size < text.size()) {
      const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        error = std::error_code(errno, std::system_category());
        break;
      }
      if (n == 0) {
        break;
      }
      size += static_cast<std::size_t>(n);
    }
    // An oversized file leaves 5473 bytes here, which parse() reports as file_too_large.
    text.resize(size);
  }
  ::close(fd);
  // The descriptor is closed on every path that gets past the open.
  if (error) {
    return {};
  }
  return parse(text, error);
}

}  // namespace trevlo::activity_file
