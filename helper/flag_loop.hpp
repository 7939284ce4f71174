#pragma once

// The helper's main loop: it reads the mute flag file and hands what it read to `act`.
//
// When: once at start, then whenever `read_interval` has passed since the last read (checked every
// `tick`), and at once whenever the flag file has been written or replaced. The loop waits on an
// inotify descriptor for that, with `tick` as its timeout, so while nothing changes it wakes exactly
// as often as a plain `tick` sleep would.
//
// What wakes it: the file itself (a write that ends with its writer closing it) and its directory
// (the file written, renamed over, renamed away, removed or created anew under the flag's name).
// A file that is replaced gets its watch anew; a directory that is missing or goes away is watched
// again at the next timed read. No change is acted on half-written: a file being written in place
// is read once its writer has closed it (an open with O_TRUNC alone would read as "off").
//
// Threads: run() blocks the calling thread and calls `act` on it. stop() may be called from any
// thread and ends run() at once; `exit_flag` is checked after every wait, so a signal handler that
// only sets it is noticed within one `tick`.
//
// Failure: without inotify (no descriptor left, a watch refused) the timed reads alone go on.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

namespace trevlo::helper {

class flag_loop final {
public:
  struct timing {
    std::chrono::milliseconds tick{200};
    std::chrono::milliseconds read_interval{1000};
    // False leaves the timed reads alone, as the loop was before it watched the file (a reference
    // for measurements).
    bool watch_file = true;
  };

  using act_function = std::function<void(bool on)>;

  flag_loop(std::filesystem::path flag_file, timing t, act_function act);
  ~flag_loop();

  flag_loop(const flag_loop&) = delete;
  flag_loop& operator=(const flag_loop&) = delete;

  // Reads and acts until stop() or `exit_flag`.
  void run(const std::atomic<bool>& exit_flag);
  void stop();

private:
  void watch();
  bool changed();

  std::filesystem::path flag_file_;
  timing timing_;
  act_function act_;
  int inotify_ = -1;
  int wake_ = -1; // eventfd, written by stop()
  int directory_watch_ = -1;
  int file_watch_ = -1;
  std::atomic<bool> stopping_{false};
};

} // namespace trevlo::helper
