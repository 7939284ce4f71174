#pragma once

// peer_credentials::from_socket on Linux. Included by peer_credentials.hpp only.

#include <pqrs/unix_domain_stream/peer_credentials.hpp>

#include <sys/socket.h>

namespace pqrs::unix_domain_stream {

inline peer_credentials peer_credentials::from_socket(int fd) {
  peer_credentials result;

  // Linux fills all three at once; the kernel records them at connect() (or
  // socketpair()/listen() time for the listening side).
  struct ucred cred {};
  socklen_t size = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof(cred)) {
    result.pid = cred.pid;
    result.uid = cred.uid;
    result.gid = cred.gid;
  }

  return result;
}

} // namespace pqrs::unix_domain_stream
