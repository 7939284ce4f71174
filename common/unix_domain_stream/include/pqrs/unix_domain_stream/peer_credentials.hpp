#pragma once

// Identity of the process at the other end of a connected local stream socket.

#include <optional>
#include <sys/types.h>

namespace pqrs::unix_domain_stream {

struct peer_credentials {
  std::optional<pid_t> pid;
  // uid and gid are present or absent together.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;

  // Reads the credentials of the peer of the connected socket `fd`.
  // A value whose system call fails stays absent.
  // Each platform defines it in unix_domain_stream/<platform>/include/, which the build puts on
  // the include path (TREVLO_PLATFORM).
  static peer_credentials from_socket(int fd);

  bool operator==(const peer_credentials&) const = default;
};

} // namespace pqrs::unix_domain_stream

#include <pqrs/unix_domain_stream/platform/peer_credentials_from_socket.hpp>
