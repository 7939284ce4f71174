/*
 * Keeps the built-in touchpads from other readers while holding is on, by grabbing their evdev
 * nodes with EVIOCGRAB, and gives them back on release. hold and release post to the executor, and
 * the guard's state is touched from its handlers. start_holding opens a udev monitor, then
 * enumerates, and both paths go through consider and take. take opens a node and grabs it at once
 * when it is at rest; otherwise it reads the node until it rests or rest_wait lapses. held_ and
 * retries_ are keyed by syspath, and callbacks compare against them to ignore stale waits.
 */
#include "touchpad_guard.hpp"

#include "top_button_area.hpp"
#include "touchpad_choice.hpp"

#include <fcntl.h>
#include <libudev.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace trevlo::vhid_service {

namespace {

// Devices read from the udev monitor in one turn before the others get theirs.
constexpr int max_monitor_events_per_turn = 64;

// A null C string from udev becomes empty, so missing values compare as empty strings.
std::string text(const char* value) {
  return value ? value : "";
}

std::string errno_text(int value) {
  return std::generic_category().message(value);
}

// rfind from position 0 only tests whether s begins with prefix.
bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Only a whole value is accepted: an empty value, one longer than 8 characters, or one with any
// unparsed character left gives none. Example: "0018" in base 16 gives 24, and "2" in base 10
// gives 2.
std::optional<unsigned> number(const std::string& value, int base) {
  if (value.empty() || value.size() > 8) {
    return std::nullopt;
  }
  char* end = nullptr;
  auto n = std::strtoul(value.c_str(), &end, base);
  if (!end || *end != '\0') {
    return std::nullopt;
  }
  return static_cast<unsigned>(n);
}

struct facts {
  touchpad_facts choice;
  std::string name;
};

// Gathers what is_builtin_touchpad needs about the event node: all of its udev properties, the bus
// number and name of the parent input device, and the USB ancestors.
facts read_facts(udev_device* device) {
  facts f;
  for (auto* entry = udev_device_get_properties_list_entry(device); entry; entry = udev_list_entry_get_next(entry)) {
    f.choice.properties.emplace(text(udev_list_entry_get_name(entry)), text(udev_list_entry_get_value(entry)));
  }
  if (auto* input = udev_device_get_parent_with_subsystem_devtype(device, "input", nullptr)) {
    f.choice.bustype = number(text(udev_device_get_sysattr_value(input, "id/bustype")), 16);
    f.name = text(udev_device_get_sysattr_value(input, "name"));
  }
  // The USB devices above, nearest first, up to the root hub; bounded against a malformed tree.
  auto* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
  // Each step records the port's removable mark and the device's own port count; the walk stops
  // after 16 steps.
  for (int depth = 0; usb && depth < 16; ++depth) {
    f.choice.usb_walk.push_back({text(udev_device_get_sysattr_value(usb, "removable")),
                                 number(text(udev_device_get_sysattr_value(usb, "maxchild")), 10)});
    usb = udev_device_get_parent_with_subsystem_devtype(usb, "usb", "usb_device");
  }
  return f;
}

// Bit sets from the evdev ioctls are arrays of unsigned long, with bit n in word n / per_word, and
// a bit beyond the array reads as unset. Example with 64-bit words: bit 65 is bit 1 of word 1.
template <size_t bits>
bool has_bit(const std::array<unsigned long, bits>& set, unsigned bit) {
  constexpr unsigned per_word = 8 * sizeof(unsigned long);
  return bit < set.size() * per_word && (set[bit / per_word] >> (bit % per_word)) & 1ul;
}

// What a touchpad's node says about the device and its state, through its ioctls.
struct pad_state {
  std::vector<unsigned> keys_down;
  std::vector<int> slots_in_use;
  int current_slot = 0;
  bool multitouch = false;

  bool at_rest() const { return keys_down.empty() && slots_in_use.empty(); }
};

constexpr int max_slots = 64;

// EVIOCGABS fills the axis's current value, minimum, maximum and resolution.
std::optional<input_absinfo> abs_info(int fd, unsigned axis) {
  input_absinfo info{};
  if (::ioctl(fd, EVIOCGABS(axis), &info) != 0) {
    return std::nullopt;
  }
  return info;
}

bool has_multitouch(int fd) {
  // Enough words for ABS_CNT bits, rounded up.
  std::array<unsigned long, (ABS_CNT + 8 * sizeof(unsigned long) - 1) / (8 * sizeof(unsigned long))> axes{};
  return ::ioctl(fd, EVIOCGBIT(EV_ABS, sizeof(axes)), axes.data()) >= 0 && has_bit(axes, ABS_MT_SLOT) &&
         has_bit(axes, ABS_MT_TRACKING_ID);
}

// A failing ioctl leaves its part empty, so a node whose state cannot be read looks at rest.
pad_state read_state(int fd) {
  pad_state state;
  std::array<unsigned long, (KEY_CNT + 8 * sizeof(unsigned long) - 1) / (8 * sizeof(unsigned long))> keys{};
  if (::ioctl(fd, EVIOCGKEY(sizeof(keys)), keys.data()) >= 0) {
    for (unsigned code = 0; code < KEY_CNT; ++code) {
      if (has_bit(keys, code)) {
        state.keys_down.push_back(code);
      }
    }
  }
  state.multitouch = has_multitouch(fd);
  // Only a pad with both the slot and tracking-id axes is asked for its slots; ABS_MT_SLOT's value
  // is the slot the driver last selected.
  auto slot = state.multitouch ? abs_info(fd, ABS_MT_SLOT) : std::nullopt;
  if (slot) {
    state.current_slot = slot->value;
    // Example: a slot maximum of 4 gives 5 slots; the clamp to 1..64 keeps the request within
    // values[].
    const int count = std::clamp(slot->maximum + 1, 1, max_slots);
    // EVIOCGMTSLOTS fills one tracking id per slot after the code, so the size passed covers the
    // code plus count values. An id >= 0 marks a slot in use.
    struct {
      __u32 code = ABS_MT_TRACKING_ID;
      __s32 values[max_slots] = {};
    } request;
    if (::ioctl(fd, EVIOCGMTSLOTS(sizeof(__u32) + count * sizeof(__s32)), &request) >= 0) {
      for (int i = 0; i < count; ++i) {
        if (request.values[i] >= 0) {
          state.slots_in_use.push_back(i);
        }
      }
    }
  }
  return state;
}

// Writes to the node the ends of whatever `state` has in progress, as one frame: every slot in use
// lifted, every key released. The kernel hands what is written to every reader of the node, and
// keeps its own state in step, so a finger still down afterwards comes back as a new touch. The
// slot the driver was writing to is put back as it was, unseen by the readers.
std::error_code write_ends(int fd, const pad_state& state) {
  std::vector<input_event> events;
  auto add = [&](unsigned type, unsigned code, int value) {
    input_event e{};
    e.type = static_cast<__u16>(type);
    e.code = static_cast<__u16>(code);
    e.value = value;
    events.push_back(e);
  };
  // Each slot in use is selected and given tracking id -1, which lifts its finger.
  for (int slot : state.slots_in_use) {
    add(EV_ABS, ABS_MT_SLOT, slot);
    add(EV_ABS, ABS_MT_TRACKING_ID, -1);
  }
  for (unsigned key : state.keys_down) {
    add(EV_KEY, key, 0);
  }
  // The slot is restored only if slots were selected above.
  if (!state.slots_in_use.empty()) {
    add(EV_ABS, ABS_MT_SLOT, state.current_slot);
  }
  add(EV_SYN, SYN_REPORT, 0);
  // A write that takes fewer bytes than the whole batch is reported as an I/O error.
  const auto size = events.size() * sizeof(input_event);
  auto written = ::write(fd, events.data(), size);
  if (written < 0) {
    return {errno, std::generic_category()};
  }
  return static_cast<size_t>(written) == size ? std::error_code{} : std::make_error_code(std::errc::io_error);
}

// The pointing stick's button area of a touchpad that has one and can measure it.
std::optional<top_button_area> stick_area(int fd) {
  // One word of property bits covers INPUT_PROP_TOPBUTTONPAD; a failing ioctl or a missing bit
  // means there is no stick area.
  std::array<unsigned long, 1> properties{};
  if (::ioctl(fd, EVIOCGPROP(sizeof(properties)), properties.data()) < 0 || !has_bit(properties, INPUT_PROP_TOPBUTTONPAD)) {
    return std::nullopt;
  }
  const bool multitouch = has_multitouch(fd);
  // Multitouch pads are measured on their slot axes and other pads on ABS_X and ABS_Y, the same
  // axes top_button_area reads in each case.
  auto x = abs_info(fd, multitouch ? ABS_MT_POSITION_X : ABS_X);
  auto y = abs_info(fd, multitouch ? ABS_MT_POSITION_Y : ABS_Y);
  auto slot = multitouch ? abs_info(fd, ABS_MT_SLOT) : std::nullopt;
  if (!x || !y) {
    return std::nullopt;
  }
  // The slot the driver's next events go to, as the readers were last told.
  return top_button_area::make({x->minimum, x->maximum, x->resolution}, {y->minimum, y->maximum, y->resolution},
                               slot ? std::clamp(slot->maximum + 1, 1, max_slots) : 1, slot ? slot->value : 0);
}

} // namespace

// One touchpad node that the guard has opened. It stays in held_ from take until forget, a failed
// grab or stop_holding, and callbacks hold it by shared_ptr so they can tell whether it was
// replaced.
struct touchpad_guard::held_node {
  held_node(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd), rest_timer(executor) {}

  std::string syspath;
  std::string devnode;
  std::string name;
  asio::posix::stream_descriptor descriptor;
  // One read takes up to 64 events; read_events uses bytes / sizeof(input_event).
  std::array<input_event, 64> buffer{};
  // Until then it is read, not held, while it comes to rest.
  bool grabbed = false;
  asio::steady_timer rest_timer;
  std::optional<top_button_area> stick;
};

// A touchpad waiting to be taken again. Its timer's handler compares the entry by pointer, so the
// wait of a replaced or erased entry does nothing.
struct touchpad_guard::retry {
  explicit retry(const asio::any_io_executor& executor) : timer(executor) {}

  std::string devnode;
  std::string name;
  asio::steady_timer timer;
  std::chrono::milliseconds pause{0};
};

touchpad_guard::touchpad_guard(asio::any_io_executor executor, log_function log, timing t)
    : executor_(std::move(executor)), log_(std::move(log)), timing_(t) {}

touchpad_guard::~touchpad_guard() {
  // Normally release() has run; this only covers an owner that never called it.
  held_.clear();
  retries_.clear();
  if (monitor_descriptor_) {
    // release() hands the fd back without closing it, because udev_monitor_unref closes it.
    monitor_descriptor_->release();
  }
  if (monitor_) {
    udev_monitor_unref(monitor_);
  }
  if (udev_) {
    udev_unref(udev_);
  }
}

void touchpad_guard::hold(stick_buttons_function stick_buttons) {
  // The callback is set only when not yet holding, so a second hold keeps the first callback and
  // what it was last sent.
  asio::post(executor_, [self = shared_from_this(), stick_buttons = std::move(stick_buttons)]() mutable {
    if (!self->holding_) {
      self->stick_buttons_ = std::move(stick_buttons);
      self->stick_buttons_sent_ = 0;
    }
    self->start_holding();
  });
}

// Posted like hold, so a release queued after a hold undoes it in order.
void touchpad_guard::release() {
  asio::post(executor_, [self = shared_from_this()] { self->stop_holding(); });
}

void touchpad_guard::start_holding() {
  if (holding_) {
    return;
  }
  holding_ = true;

  // udev_ is created once and kept across holds. If that fails, holding_ stays set, so further
  // holds do nothing until a release.
  if (!udev_) {
    udev_ = udev_new();
    if (!udev_) {
      log_("cannot reach udev (" + errno_text(errno) + "); no touchpad is taken");
      return;
    }
  }

  // The monitor first, so that a touchpad appearing during the enumeration is not missed; one
  // found twice is taken once.
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  // A larger receive buffer makes ENOBUFS less likely; 0 keeps libudev's default.
  if (monitor_ && timing_.monitor_buffer_bytes > 0) {
    udev_monitor_set_receive_buffer_size(monitor_, timing_.monitor_buffer_bytes);
  }
  if (monitor_ && udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr) == 0 &&
      udev_monitor_enable_receiving(monitor_) == 0) {
    std::error_code ec;
    monitor_descriptor_.emplace(executor_);
    // asio only waits for the monitor's fd to become readable; libudev does the reading.
    monitor_descriptor_->assign(udev_monitor_get_fd(monitor_), ec);
    if (ec) {
      monitor_descriptor_.reset();
      log_("cannot watch udev for touchpads that appear later: " + ec.message());
    } else {
      wait_for_monitor();
    }
  } else {
    log_("cannot watch udev for touchpads that appear later");
  }

  enumerate(true);
}

// Only event nodes that udev has initialized are considered, because their properties are missing
// before that. report_none logs when nothing ends up in held_, and tells apart a udev that knows
// no devices from a machine without a built-in touchpad.
void touchpad_guard::enumerate(bool report_none) {
  size_t event_nodes = 0;
  size_t known_to_udev = 0;
  if (auto* enumerate = udev_enumerate_new(udev_)) {
    udev_enumerate_add_match_subsystem(enumerate, "input");
    udev_enumerate_scan_devices(enumerate);
    for (auto* entry = udev_enumerate_get_list_entry(enumerate); entry; entry = udev_list_entry_get_next(entry)) {
      auto* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
      if (!device) {
        continue;
      }
      if (starts_with(text(udev_device_get_sysname(device)), "event")) {
        ++event_nodes;
        if (udev_device_get_is_initialized(device)) {
          ++known_to_udev;
          consider(device);
        }
      }
      udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
  }

  if (report_none && held_.empty()) {
    if (event_nodes > 0 && known_to_udev == 0) {
      log_("udev has no information on the input devices (is systemd-udevd running?); no touchpad is taken, "
           "the virtual mouse alone is there");
    } else {
      log_("no built-in touchpad found; the virtual mouse alone is there");
    }
  }
}

void touchpad_guard::stop_holding() {
  if (!holding_) {
    return;
  }
  holding_ = false;

  if (monitor_descriptor_) {
    // The descriptor belongs to the monitor, which closes it.
    monitor_descriptor_->cancel();
    monitor_descriptor_->release();
    monitor_descriptor_.reset();
  }
  if (monitor_) {
    udev_monitor_unref(monitor_);
    monitor_ = nullptr;
  }

  // Closing each descriptor aborts its pending read, whose handler then returns on
  // operation_aborted.
  for (auto& [syspath, node] : held_) {
    std::error_code ignored;
    node->rest_timer.cancel();
    if (node->grabbed) {
      ::ioctl(node->descriptor.native_handle(), EVIOCGRAB, 0);
      log_("touchpad released: \"" + node->name + "\" at " + node->devnode);
    }
    node->descriptor.close(ignored);
  }
  held_.clear();
  // The callback is dropped so that a later hold brings its own, starting again from a sent state
  // of 0.
  stick_buttons_ = nullptr;
  stick_buttons_sent_ = 0;
  said_busy_.clear();
  for (auto& [syspath, r] : retries_) {
    // Cancelled retry waits find holding_ false and do nothing.
    r->timer.cancel();
  }
  retries_.clear();
}

void touchpad_guard::wait_for_monitor() {
  // The monitor pointer is captured so this wait can be told apart from one left over from an
  // earlier hold.
  monitor_descriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                                  [self = shared_from_this(), monitor = monitor_](const std::error_code& ec) {
                                    // A wait from an earlier hold finds another monitor, or none.
                                    if (ec || !self->holding_ || self->monitor_ != monitor) {
                                      return;
                                    }
                                    self->read_monitor();
                                  });
}

void touchpad_guard::read_monitor() {
  for (int i = 0; i < max_monitor_events_per_turn; ++i) {
    // errno is cleared so that a stale ENOBUFS is not taken for this call's.
    errno = 0;
    auto* device = udev_monitor_receive_device(monitor_);
    if (!device) {
      if (errno == ENOBUFS) {
        // The kernel dropped events the socket had no room for: whatever they said is unknown.
        log_("udev's events came faster than they were read; looking at the touchpads again");
        // Every node is looked at again; held and retrying ones are skipped in consider, so
        // nothing is taken twice.
        enumerate(false);
        continue;
      }
      break;
    }
    auto action = text(udev_device_get_action(device));
    auto syspath = text(udev_device_get_syspath(device));
    // A removed node loses its pending retry as well as its hold.
    if (action == "remove") {
      if (auto r = retries_.find(syspath); r != retries_.end()) {
        r->second->timer.cancel();
        retries_.erase(r);
      }
      forget(syspath, "went away");
    } else if (action == "change" && held_.count(syspath) != 0) {
      if (!is_builtin_touchpad(read_facts(device).choice)) {
        forget(syspath, "no longer counts as a built-in touchpad; let go");
      }
    } else if (action == "add" || action == "change") {
      consider(device);
    }
    udev_device_unref(device);
  }
  wait_for_monitor();
}

void touchpad_guard::consider(udev_device* device) {
  auto sysname = text(udev_device_get_sysname(device));
  auto devnode = text(udev_device_get_devnode(device));
  auto syspath = text(udev_device_get_syspath(device));
  // Skipping nodes that are already held or waiting for a retry is what makes a touchpad found by
  // both the monitor and the enumeration taken only once.
  if (!starts_with(sysname, "event") || devnode.empty() || held_.count(syspath) != 0 || retries_.count(syspath) != 0) {
    return;
  }
  auto f = read_facts(device);
  if (!is_builtin_touchpad(f.choice)) {
    return;
  }
  take(syspath, devnode, f.name);
}

void touchpad_guard::take(const std::string& syspath, const std::string& devnode, const std::string& name) {
  // Read and write: the ends of a touch in progress are written to the node before the grab.
  int fd = ::open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  if (fd < 0) {
    retries_.erase(syspath);
    log_("cannot open the touchpad \"" + name + "\" at " + devnode + ": " + errno_text(errno) + "; it stays on");
    return;
  }

  std::shared_ptr<held_node> node;
  try {
    node = std::make_shared<held_node>(executor_, fd);
  } catch (const std::system_error& e) {
    ::close(fd);
    retries_.erase(syspath);
    log_("cannot take the touchpad \"" + name + "\" at " + devnode + ": " + e.code().message() + "; it stays on");
    return;
  }
  node->syspath = syspath;
  node->devnode = devnode;
  node->name = name;
  // The node is registered before the grab so that forget and the timers can find it by syspath.
  held_[syspath] = node;
  retries_.erase(syspath);

  // grab closes the descriptor when it fails, hence the is_open check before reading.
  if (read_state(fd).at_rest()) {
    grab(node, moment::at_rest);
    if (node->descriptor.is_open()) {
      drain(node);
    }
    return;
  }
  // In use: read until it comes to rest, or grabbed with the ends of what is in progress.
  node->rest_timer.expires_after(timing_.rest_wait);
  // The timer acts only while the node is still waiting: one that was forgotten, replaced, or
  // grabbed after coming to rest is left alone.
  node->rest_timer.async_wait([self = shared_from_this(), node](const std::error_code& ec) {
    auto it = self->held_.find(node->syspath);
    if (ec || it == self->held_.end() || it->second != node || node->grabbed) {
      return;
    }
    self->grab(node, moment::waited_long_enough); // its read is under way
  });
  drain(node);
}

// came_to_rest and at_rest differ only in the log text. For waited_long_enough the state is read
// again, and whatever is still down is ended for the other readers before the grab.
void touchpad_guard::grab(const std::shared_ptr<held_node>& node, moment when) {
  node->rest_timer.cancel();
  const int fd = node->descriptor.native_handle();
  std::string how = when == moment::came_to_rest ? " once at rest" : "";
  if (when == moment::waited_long_enough) {
    auto state = read_state(fd);
    if (state.at_rest()) {
      how = " once at rest";
    } else if (auto ec = write_ends(fd, state)) {
      how = " while in use; what was in progress could not be ended for the other readers (" + ec.message() + ")";
    } else {
      how = " while in use; what was in progress was ended for the other readers";
    }
  }
  // On any grab failure the node is closed and dropped. Only EBUSY, a grab by another program,
  // leads to a retry, and said_busy_ keeps that message from repeating on each retry until a grab
  // succeeds.
  if (::ioctl(fd, EVIOCGRAB, 1) != 0) {
    int error = errno;
    auto syspath = node->syspath;
    auto devnode = node->devnode;
    auto name = node->name;
    std::error_code ignored;
    node->descriptor.close(ignored);
    held_.erase(syspath);
    if (error == EBUSY) {
      if (said_busy_.insert(syspath).second) {
        log_("the touchpad \"" + name + "\" at " + devnode + " is held by another program; taken once it lets go");
      }
      retry_later(syspath, devnode, name);
    } else {
      log_("cannot take the touchpad \"" + name + "\" at " + devnode + ": " + errno_text(error) + "; it stays on");
    }
    return;
  }

  node->grabbed = true;
  // The area is built after the grab and starts from the driver's current slot; from then on
  // read_events feeds it this node's events.
  node->stick = stick_area(fd);
  said_busy_.erase(node->syspath);
  log_("touchpad taken: \"" + node->name + "\" at " + node->devnode + how +
       (node->stick ? "; its top button area gives the pointing stick's buttons" : ""));
}

void touchpad_guard::drain(const std::shared_ptr<held_node>& node) {
  node->descriptor.async_read_some(
      asio::buffer(node->buffer), [self = shared_from_this(), node](const std::error_code& ec, size_t bytes) {
        // Closing the descriptor ends the chain of reads: a read that was aborted, or one that
        // finishes after forget or a failed grab, does nothing.
        if (ec == asio::error::operation_aborted || !node->descriptor.is_open()) {
          return;
        }
        if (ec == asio::error::no_such_device) {
          // The device is gone; udev's remove may come before or after.
          self->forget(node->syspath, "went away");
          return;
        }
        if (ec) {
          // Anything else may pass (an overrun, a driver reset): the node is opened and grabbed
          // anew after a pause; if the device is really gone, that fails and udev's remove ends it.
          auto syspath = node->syspath;
          auto devnode = node->devnode;
          auto name = node->name;
          self->forget(syspath, "could not be read (" + ec.message() + "); taken again shortly");
          self->retry_later(syspath, devnode, name);
          return;
        }
        // The buffer holds whole input_event records.
        self->read_events(node, bytes / sizeof(input_event));
        if (node->descriptor.is_open()) {
          self->drain(node);
        }
      });
}

void touchpad_guard::read_events(const std::shared_ptr<held_node>& node, size_t count) {
  bool frame_ended = false;
  bool stick_changed = false;
  // Until the grab, events are only scanned for a frame end; the stick area is fed only after the
  // grab.
  for (size_t i = 0; i < count && i < node->buffer.size(); ++i) {
    const auto& event = node->buffer[i];
    frame_ended = frame_ended || event.type == EV_SYN;
    if (node->grabbed && node->stick && node->stick->feed(event)) {
      stick_changed = true;
    }
  }
  // The rest check runs only once a frame has ended, so the grab follows the frame that ended the
  // last touch or key.
  if (!node->grabbed && frame_ended && read_state(node->descriptor.native_handle()).at_rest()) {
    // Came to rest: every reader saw the touch end as the user made it.
    grab(node, moment::came_to_rest);
    return;
  }
  if (stick_changed) {
    report_stick_buttons();
  }
}

// The buttons of all grabbed pads are ORed together, and the callback runs only when the result
// differs from what was last sent. Example: left on one pad and right on another send 3.
void touchpad_guard::report_stick_buttons() {
  uint32_t buttons = 0;
  for (const auto& [syspath, node] : held_) {
    if (node->grabbed && node->stick) {
      buttons |= node->stick->buttons();
    }
  }
  if (buttons != stick_buttons_sent_ && stick_buttons_) {
    stick_buttons_sent_ = buttons;
    stick_buttons_(buttons);
  }
}

void touchpad_guard::retry_later(const std::string& syspath, const std::string& devnode, const std::string& name) {
  // A syspath has at most one retry entry. Its pause starts at retry_first and doubles, up to
  // retry_max, when the entry already had one.
  auto& r = retries_[syspath];
  if (!r) {
    r = std::make_shared<retry>(executor_);
  }
  r->devnode = devnode;
  r->name = name;
  r->pause = r->pause.count() == 0 ? timing_.retry_first : std::min(timing_.retry_max, r->pause * 2);
  r->timer.expires_after(r->pause);
  // Before the device is taken again it is looked up afresh; if udev no longer has it or it no
  // longer qualifies, the entry is dropped without a log.
  r->timer.async_wait([self = shared_from_this(), syspath, r](const std::error_code& ec) {
    auto it = self->retries_.find(syspath);
    // A wait from an earlier hold, or for a touchpad that went away meanwhile, finds nothing.
    if (ec || !self->holding_ || it == self->retries_.end() || it->second != r) {
      return;
    }
    // Still there and still built in, as udev sees it now.
    auto* device = udev_device_new_from_syspath(self->udev_, syspath.c_str());
    const bool qualifies = device && is_builtin_touchpad(read_facts(device).choice);
    if (device) {
      udev_device_unref(device);
    }
    if (!qualifies) {
      self->retries_.erase(it);
      return;
    }
    self->take(syspath, r->devnode, r->name);
  });
}

void touchpad_guard::forget(const std::string& syspath, const std::string& why) {
  auto it = held_.find(syspath);
  if (it == held_.end()) {
    // A touchpad not held may still have a busy message noted; dropping it lets a later busy grab
    // be reported again.
    said_busy_.erase(syspath);
    return;
  }
  std::error_code ignored;
  it->second->rest_timer.cancel();
  // Closing the descriptor aborts the pending read, and only the loss of a grabbed node is logged.
  it->second->descriptor.close(ignored);
  if (it->second->grabbed) {
    log_("touchpad \"" + it->second->name + "\" at " + it->second->devnode + " " + why);
  }
  held_.erase(it);
  // Recomputed after the erase, so any button held through this pad is let go.
  report_stick_buttons();
}

} // namespace trevlo::vhid_service
