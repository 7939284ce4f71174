#include "device_discovery.hpp"

#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace trevlo::activity {

namespace {

// Devices read from the monitor in one turn before the executor's other work gets its turn.
constexpr int max_monitor_events_per_turn = 64;

std::string text(const char* value) {
  return value != nullptr ? value : "";
}

bool is_event_node(udev_device* device) {
  return std::strncmp(text(udev_device_get_sysname(device)).c_str(), "event", 5) == 0 &&
         udev_device_get_devnode(device) != nullptr;
}

unsigned hex_attribute(udev_device* device, const char* name) {
  const std::string value = text(udev_device_get_sysattr_value(device, name));
  if (value.empty() || value.size() > 8) {
    return 0;
  }
  char* end = nullptr;
  const unsigned long n = std::strtoul(value.c_str(), &end, 16);
  return end != nullptr && *end == '\0' ? static_cast<unsigned>(n) : 0;
}

std::vector<std::uint64_t> bitmap_attribute(udev_device* device, const char* name) {
  const auto bits = parse_bitmap(text(udev_device_get_sysattr_value(device, name)), sizeof(long) * CHAR_BIT);
  return bits ? *bits : std::vector<std::uint64_t>{};
}

node_report examine(udev_device* device) {
  node_report report;
  if (udev_device* input = udev_device_get_parent_with_subsystem_devtype(device, "input", nullptr)) {
    const node_capabilities caps{bitmap_attribute(input, "capabilities/key"), bitmap_attribute(input, "capabilities/rel"),
                                 bitmap_attribute(input, "capabilities/abs"), bitmap_attribute(input, "properties")};
    if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr)) {
      // The kernel's word now (sysfs), not udev's database: udev records the HID device's "bind",
      // during which some drivers (a receiver's paired mice) give the device its final name, only
      // after the device's input nodes were announced. The application keys by the final name.
      hid_fields fields = hid_fields_from_uevent(text(udev_device_get_sysattr_value(hid, "uevent")));
      if (fields.hid_id.empty()) {
        fields = {text(udev_device_get_property_value(hid, "HID_ID")), text(udev_device_get_property_value(hid, "HID_NAME"))};
      }
      report = judge_node(caps, identity_from_hid(fields.hid_id, fields.hid_name));
    } else {
      report = judge_node(caps, identity_from_input(hex_attribute(input, "id/bustype"), hex_attribute(input, "id/vendor"),
                                                    hex_attribute(input, "id/product"),
                                                    text(udev_device_get_sysattr_value(input, "name"))));
    }
  }
  report.syspath = text(udev_device_get_syspath(device));
  report.devnode = text(udev_device_get_devnode(device));
  return report;
}

}  // namespace

device_discovery::device_discovery(asio::any_io_executor executor, node_watch& watch, log_function log, events source)
    : executor_(std::move(executor)), watch_(watch), log_(std::move(log)), source_(source) {}

device_discovery::~device_discovery() {
  if (monitor_descriptor_) {
    // The descriptor is the monitor's, which closes it.
    monitor_descriptor_->release();
  }
  if (monitor_ != nullptr) {
    udev_monitor_unref(monitor_);
  }
  if (udev_ != nullptr) {
    udev_unref(udev_);
  }
}

std::error_code device_discovery::start() {
  udev_ = udev_new();
  if (udev_ == nullptr) {
    return {errno != 0 ? errno : ENOMEM, std::system_category()};
  }
  // The monitor listens before the enumeration, so nothing that arrives in between is missed; a
  // node found by both is taken once.
  const bool kernel = source_ == events::kernel ||
                      (source_ == events::automatic && ::access("/run/udev/control", F_OK) != 0);
  monitor_ = udev_monitor_new_from_netlink(udev_, kernel ? "kernel" : "udev");
  if (monitor_ != nullptr && udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr) >= 0 &&
      udev_monitor_enable_receiving(monitor_) >= 0) {
    std::error_code ec;
    monitor_descriptor_.emplace(executor_);
    monitor_descriptor_->assign(udev_monitor_get_fd(monitor_), ec);
    if (ec) {
      monitor_descriptor_.reset();
    } else {
      wait_for_monitor();
    }
  }
  if (!monitor_descriptor_) {
    log_("cannot listen for input devices that come later; only those present now are watched");
  }
  log_(std::string("following ") + (kernel ? "the kernel's uevents (no udev daemon)" : "udev's events"));
  enumerate();
  return {};
}

std::vector<node_report> device_discovery::survey(std::error_code& error) {
  error.clear();
  std::vector<node_report> reports;
  struct udev* u = udev_new();
  if (u == nullptr) {
    error = {errno != 0 ? errno : ENOMEM, std::system_category()};
    return reports;
  }
  if (udev_enumerate* e = udev_enumerate_new(u)) {
    udev_enumerate_add_match_subsystem(e, "input");
    udev_enumerate_scan_devices(e);
    for (auto* entry = udev_enumerate_get_list_entry(e); entry != nullptr; entry = udev_list_entry_get_next(entry)) {
      if (udev_device* device = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry))) {
        if (is_event_node(device)) {
          reports.push_back(examine(device));
        }
        udev_device_unref(device);
      }
    }
    udev_enumerate_unref(e);
  }
  udev_unref(u);
  return reports;
}

void device_discovery::enumerate() {
  std::set<std::string> present;
  if (udev_enumerate* e = udev_enumerate_new(udev_)) {
    udev_enumerate_add_match_subsystem(e, "input");
    udev_enumerate_scan_devices(e);
    for (auto* entry = udev_enumerate_get_list_entry(e); entry != nullptr; entry = udev_list_entry_get_next(entry)) {
      if (udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry))) {
        present.insert(text(udev_device_get_syspath(device)));
        consider(device);
        udev_device_unref(device);
      }
    }
    udev_enumerate_unref(e);
  }
  for (const auto& key : watch_.keys()) {
    if (present.count(key) == 0) {
      watch_.remove(key);
    }
  }
}

void device_discovery::wait_for_monitor() {
  monitor_descriptor_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
    if (!ec) {
      read_monitor();
    }
  });
}

void device_discovery::read_monitor() {
  for (int i = 0; i < max_monitor_events_per_turn; ++i) {
    errno = 0;
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr) {
      if (errno == ENOBUFS) {
        log_("input device events came faster than they were read; looking at the devices again");
        enumerate();
        continue;
      }
      break;
    }
    const std::string action = text(udev_device_get_action(device));
    if (action == "remove") {
      watch_.remove(text(udev_device_get_syspath(device)));
    } else if (action == "add" || action == "change") {
      consider(device);
    }
    udev_device_unref(device);
  }
  wait_for_monitor();
}

void device_discovery::consider(udev_device* device) {
  if (!is_event_node(device) || watch_.contains(text(udev_device_get_syspath(device)))) {
    return;
  }
  const node_report report = examine(device);
  const std::string named = report.devnode + " (" + (report.id ? report.id->hid_id + " " + report.id->name : "no usable name") + ")";
  if (!report.read()) {
    if (report.kind != node_kind::not_a_pointer) {
      log_("not reading " + named + ": " + report.verdict());
    }
    return;
  }
  const int fd = ::open(report.devnode.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    log_("cannot read " + named + ": " + std::strerror(errno));
    return;
  }
  // The node opened must be the one judged: a character device with udev's device number.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != udev_device_get_devnum(device)) {
    ::close(fd);
    log_("not reading " + report.devnode + ": it is not the device udev describes (gone meanwhile?)");
    return;
  }
  log_("reading " + named);
  watch_.add(report.syspath, fd, *report.id);
}

}  // namespace trevlo::activity
