#include "flag_loop.hpp"

#include "mute_flag.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace trevlo::helper {

namespace {

// What the directory says about its entries, and about itself.
constexpr uint32_t directory_events =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The flag's name: written and closed, renamed over, renamed away, removed.
constexpr uint32_t flag_name_changes = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
// Buffers of events read in one wake-up before the flag is read; whatever is left wakes the next wait.
constexpr int max_event_reads = 16;

} // namespace

flag_loop::flag_loop(std::filesystem::path flag_file, timing t, act_function act)
    : flag_file_(std::move(flag_file)), timing_(t), act_(std::move(act)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (timing_.watch_file) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  }
}

flag_loop::~flag_loop() {
  if (inotify_ >= 0) {
    ::close(inotify_);
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

void flag_loop::stop() {
  stopping_ = true;
  uint64_t one = 1;
  if (wake_ >= 0) {
    [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof(one));
  }
}

void flag_loop::run(const std::atomic<bool>& exit_flag) {
  using clock = std::chrono::steady_clock;
  const int tick_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timing_.tick.count(), INT_MAX));

  auto last_read = clock::now() - timing_.read_interval;
  bool flag_changed = false;
  while (!exit_flag && !stopping_) {
    auto now = clock::now();
    if (flag_changed || now - last_read >= timing_.read_interval) {
      // Watched before it is read, so that no write falls between the two unseen.
      watch();
      act_(read_mute_flag(flag_file_));
      last_read = now;
      flag_changed = false;
    }

    pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    if (::poll(fds, inotify_ >= 0 ? 2 : 1, tick_ms) > 0 && (fds[1].revents & POLLIN) != 0) {
      flag_changed = changed();
    }
  }
}

void flag_loop::watch() {
  if (inotify_ < 0) {
    return;
  }
  if (directory_watch_ < 0) {
    auto directory = flag_file_.parent_path();
    directory_watch_ = ::inotify_add_watch(inotify_, directory.empty() ? "." : directory.c_str(), directory_events);
  }
  if (file_watch_ < 0) {
    // The file as it is now; a link is watched as a link (the flag never follows one either).
    file_watch_ = ::inotify_add_watch(inotify_, flag_file_.c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW);
  }
}

bool flag_loop::changed() {
  const std::string name = flag_file_.filename().string();
  bool relevant = false;
  alignas(inotify_event) char buffer[4096];
  for (int i = 0; i < max_event_reads; ++i) {
    ssize_t n = ::read(inotify_, buffer, sizeof(buffer));
    if (n <= 0) {
      break; // drained (EAGAIN), or interrupted: the next wait tells
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof(event));
      const char* event_name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (at > n) {
        break;
      }

      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        relevant = true; // events were lost: whatever they said, the file tells
      } else if (event.wd == directory_watch_) {
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
          // The directory went or moved: the flag is read now, and watched again at a timed read.
          if ((event.mask & IN_MOVE_SELF) != 0) {
            ::inotify_rm_watch(inotify_, directory_watch_);
          }
          directory_watch_ = -1;
          relevant = true;
        } else if (event.len > 0 && std::string_view(event_name, ::strnlen(event_name, event.len)) == name) {
          if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            file_watch_ = -1; // another file now: watched anew below
          }
          relevant = relevant || (event.mask & flag_name_changes) != 0;
        }
      } else if (event.wd == file_watch_) {
        if ((event.mask & IN_IGNORED) != 0) {
          file_watch_ = -1; // the file is gone
        }
        relevant = relevant || (event.mask & IN_CLOSE_WRITE) != 0;
      }
    }
  }
  if (file_watch_ < 0 && directory_watch_ >= 0) {
    watch();
  }
  return relevant;
}

} // namespace trevlo::helper
