#pragma once

// Takes every built-in touchpad exclusively while it holds: it opens the touchpad's event node,
// grabs it (EVIOCGRAB) and reads and drops whatever the touchpad sends, so that no other reader
// (libinput under X11 or Wayland, the console) receives anything. A touchpad that appears while
// it holds (resume, driver reload) is taken as udev announces it. release() lets every touchpad go.
//
// The grab belongs to the open file: if the process dies, the kernel lets go by itself, so no
// state outlives the service.
//
// Clean edges: the readers that lose the touchpad must not keep a touch, a tap, a scroll or a
// button that the grab cut off. A touchpad at rest (no key down, no multitouch slot in use, as
// EVIOCGKEY and EVIOCGMTSLOTS tell) is grabbed at once. One in use is read (not grabbed) until it
// comes to rest, at most `rest_wait`: a tap or a scroll then ends as the user made it. Past that
// (a thumb resting on the pad), the guard writes the ends of what is in progress to the event node
// (every slot's lift, every key's release), which the kernel hands to every reader, and grabs
// straight after. `rest_wait` is longer than a tap lasts, so such an end never reads as a tap.
// Letting go writes nothing: a finger still down stays unseen by the readers until it is lifted
// (they saw it lift when the grab came), so no touch appears out of nowhere, and a button still
// down is released unseen, so the next click is a plain click.
// Limits: a frame the driver sends in the microseconds between the written ends and the grab still
// reaches the readers; a node that cannot be opened for writing is grabbed at `rest_wait` without
// the ends.
//
// The pointing stick's buttons: on a held touchpad with INPUT_PROP_TOPBUTTONPAD and a resolution,
// a click in the top button area (see top_button_area.hpp) is reported through hold()'s function,
// to become a button of the virtual mouse; everything else the pad does stays swallowed.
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
    // How long a touchpad in use is waited for to come to rest before its grab.
    std::chrono::milliseconds rest_wait{300};
  };

  // `log` is called on the executor's thread.
  touchpad_guard(asio::any_io_executor executor, log_function log, timing t);
  touchpad_guard(asio::any_io_executor executor, log_function log) : touchpad_guard(std::move(executor), std::move(log), timing{}) {}
  ~touchpad_guard() override;

  touchpad_guard(const touchpad_guard&) = delete;
  touchpad_guard& operator=(const touchpad_guard&) = delete;

  void hold(stick_buttons_function stick_buttons) override;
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
  // When a node is grabbed: found at rest, come to rest while read, or still in use at `rest_wait`.
  enum class moment { at_rest, came_to_rest, waited_long_enough };
  // Grabs an open node (its read is started by the caller); one another program holds is closed and
  // tried again later.
  void grab(const std::shared_ptr<held_node>& node, moment when);
  void drain(const std::shared_ptr<held_node>& node);
  void read_events(const std::shared_ptr<held_node>& node, size_t count);
  void report_stick_buttons();
  void forget(const std::string& syspath, const std::string& why);

  asio::any_io_executor executor_;
  log_function log_;
  timing timing_;

  bool holding_ = false;
  stick_buttons_function stick_buttons_;
  uint32_t stick_buttons_sent_ = 0;
  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  std::optional<asio::posix::stream_descriptor> monitor_descriptor_;
  std::map<std::string, std::shared_ptr<held_node>> held_; // by syspath, grabbed or coming to rest
  std::set<std::string> said_busy_;                         // syspaths already logged as busy
  std::map<std::string, std::shared_ptr<retry>> retries_;   // by syspath: taken again later
};

} // namespace trevlo::vhid_service
