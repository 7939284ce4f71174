// flag-watch PATH: prints "FLAG <word> <ms>" each time the file at PATH comes to hold another word
// ("on", "off"), with the wall clock in milliseconds (CLOCK_REALTIME, the clock the other tools
// stamp their events with), until SIGTERM. The file's folder is watched with inotify, so the time
// is that of the write, not of a poll; a file seen empty (cut and not yet written) prints nothing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "vm_tool.h"

namespace trevlo::vmtool {
namespace {

long long realMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string word(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  char buffer[16];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

} // namespace

int flagWatch(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: flag-watch PATH\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string folder = path.substr(0, path.rfind('/'));

  const int sfd = stopSignals();
  const int ifd = inotify_init1(IN_CLOEXEC);
  if (sfd < 0 || ifd < 0 || inotify_add_watch(ifd, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
    std::perror("flag-watch");
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);

  std::string last;
  auto look = [&] {
    const long long at = realMs();
    const std::string now = word(path);
    if (now.empty() || now == last) return;
    last = now;
    std::printf("FLAG %s %lld\n", now.c_str(), at);
    std::fflush(stdout);
  };
  look();
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd pfds[2] = {{ifd, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("flag-watch: poll");
      return 1;
    }
    if (pfds[1].revents & POLLIN) return 0;
    if (::read(ifd, buffer, sizeof buffer) > 0) look();
  }
}

} // namespace trevlo::vmtool
