#pragma once

// Takes every built-in touchpad exclusively while it holds: it opens the touchpad's event node,
// grabs it (EVIOCGRAB) and reads and drops whatever the touchpad sends, so that no other reader
// (libinput under X11 or Wayland, the console) receives anything. A touchpad that appears while
// it holds (resume, driver reload) is taken as udev announces it. release() lets every touchpad go.
//
// The grab belongs to the open file: if the process dies, the kernel lets go by itself, so no
// state outlives the service.
//
// Which devices are taken: is_builtin_touchpad() over udev's properties. Those properties come
// from udevd; where it does not run (containers, minimal systems) udev knows nothing about the
// input devices, nothing is taken, and one log line per hold says so.
//
// Recovery: a touchpad another program holds (EBUSY) is tried again after a pause that grows from
// `retry_first` to `retry_max` while it holds; a held touchpad whose read fails (other than
// "device gone") is let go and taken again the same way; a held touchpad that stops counting as
// built in on udev's "change" is let go; and when a burst of udev events overflows the monitor's
// socket (ENOBUFS: a dock, a resume), the touchpads are enumerated again.
//
// Threads: everything runs on the executor given at construction (the server's I/O thread): each
// grabbed node and the udev monitor are descriptors waited on there; nothing polls. hold() and
// release() may be called from any thread; they only post.

#include "touchpad_holder.hpp"

#include <asio.hpp>

#include <chrono>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

struct udev;
struct udev_device;
struct udev_monitor;

namespace trevlo::vhid_service {

class touchpad_guard final : public touchpad_holder, public std::enable_shared_from_this<touchpad_guard> {
public:
  using log_function = std::function<void(const std::string&)>;

  struct timing {
    std::chrono::milliseconds retry_first{250};
    std::chrono::milliseconds retry_max{5000};
    // The udev monitor's socket buffer in bytes; 0 keeps udev's own size.
    int monitor_buffer_bytes = 0;
  };

  // `log` is called on the executor's thread.
  touchpad_guard(asio::any_io_executor executor, log_function log, timing t);
  touchpad_guard(asio::any_io_executor executor, log_function log) : touchpad_guard(std::move(executor), std::move(log), timing{}) {}
  ~touchpad_guard() override;

  touchpad_guard(const touchpad_guard&) = delete;
  touchpad_guard& operator=(const touchpad_guard&) = delete;

  void hold() override;
  void release() override;

private:
  struct held_node;
  struct retry;

  // executor thread
  void start_holding();
  void stop_holding();
  void enumerate(bool report_none);
  void wait_for_monitor();
  void read_monitor();
  void retry_later(const std::string& syspath, const std::string& devnode, const std::string& name);
  void consider(udev_device* device);
  void take(const std::string& syspath, const std::string& devnode, const std::string& name);
  void drain(const std::shared_ptr<held_node>& node);
  void forget(const std::string& syspath, const std::string& why);

  asio::any_io_executor executor_;
  log_function log_;
  timing timing_;

  bool holding_ = false;
  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  std::optional<asio::posix::stream_descriptor> monitor_descriptor_;
  std::map<std::string, std::shared_ptr<held_node>> held_; // by syspath
  std::set<std::string> said_busy_;                         // syspaths already logged as busy
  std::map<std::string, std::shared_ptr<retry>> retries_;   // by syspath: taken again later
};

} // namespace trevlo::vhid_service
