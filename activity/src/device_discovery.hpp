#pragma once

// Finds the input event nodes through libudev, judges each by its capabilities before anything
// opens it (node_choice.hpp), and hands the pointer nodes to the node watch: those present at
// start, then those that come and go, as udev's monitor reports them. A node that is not read is
// never opened.
//
// Where udev's daemon runs, its events are used (they come once its rules have run); where none
// runs (containers, minimal systems), the kernel's own uevents, as the application does. When
// events arrive faster than the monitor's socket holds (ENOBUFS: a dock, a resume), the nodes are
// enumerated again and the watch is brought in line.
//
// Threads: everything on the executor's thread, the node watch's. Failure: start() fails only when
// udev cannot be reached at all; a node that cannot be opened is logged and left out.

#include "node_choice.hpp"
#include "node_watch.hpp"

#include <asio.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

struct udev;
struct udev_device;
struct udev_monitor;

namespace trevlo::activity {

class device_discovery {
public:
  using log_function = std::function<void(const std::string&)>;
  enum class events { automatic, udev_daemon, kernel };

  device_discovery(asio::any_io_executor executor, node_watch& watch, log_function log, events source);
  ~device_discovery();

  device_discovery(const device_discovery&) = delete;
  device_discovery& operator=(const device_discovery&) = delete;

  std::error_code start();

  // Every event node present now, judged; nothing is opened. For --list.
  static std::vector<node_report> survey(std::error_code& error);

private:
  void wait_for_monitor();
  void read_monitor();
  void enumerate();
  void consider(udev_device* device);

  asio::any_io_executor executor_;
  node_watch& watch_;
  log_function log_;
  events source_;
  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  std::optional<asio::posix::stream_descriptor> monitor_descriptor_;
};

}  // namespace trevlo::activity
