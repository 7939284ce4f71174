#pragma once

// Identity of the process at the other end of a connected local stream socket.

#include <optional>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/un.h>
#endif

namespace pqrs::unix_domain_stream {

struct peer_credentials {
  std::optional<pid_t> pid;
  // uid and gid are present or absent together.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;

  // Reads the credentials of the peer of the connected socket `fd`.
  // A value whose system call fails stays absent.
  static peer_credentials from_socket(int fd) {
    peer_credentials result;

#ifdef __APPLE__
    {
      pid_t pid = 0;
      socklen_t size = sizeof(pid);
      if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) == 0 && size == sizeof(pid)) {
        result.pid = pid;
      }
    }
    {
      uid_t uid = 0;
      gid_t gid = 0;
      if (getpeereid(fd, &uid, &gid) == 0) {
        result.uid = uid;
        result.gid = gid;
      }
    }
#else
    // Linux fills all three at once; the kernel records them at connect() (or
    // socketpair()/listen() time for the listening side).
    struct ucred cred {};
    socklen_t size = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof(cred)) {
      result.pid = cred.pid;
      result.uid = cred.uid;
      result.gid = cred.gid;
    }
#endif

    return result;
  }

  bool operator==(const peer_credentials&) const = default;
};

} // namespace pqrs::unix_domain_stream
