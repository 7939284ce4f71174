/*
 * Creates and feeds a virtual mouse through uinput with libevdev. create() opens the uinput node,
 * builds a libevdev template with the relative axes and three buttons, and turns it into a kernel
 * device. post_report() then turns each pointer_report into button edges, nonzero motion and one
 * SYN_REPORT. destroy() tears this down in reverse and also serves as cleanup for any failed step
 * of create().
 */
#include "uinput_pointing_device.hpp"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace trevlo::vhid_service {

namespace {

// Ties a bit of pointer_report::buttons to the evdev key code it drives.
struct button {
  uint32_t mask;
  unsigned int code;
};

constexpr std::array<button, 3> buttons{{
    {1u << 0, BTN_LEFT},
    {1u << 1, BTN_RIGHT},
    {1u << 2, BTN_MIDDLE},
}};

constexpr std::array<unsigned int, 4> relative_axes{REL_X, REL_Y, REL_WHEEL, REL_HWHEEL};

std::error_code from_errno(int value) {
  return {value, std::system_category()};
}

} // namespace

uinput_pointing_device::uinput_pointing_device(std::filesystem::path uinput_path)
    : uinput_path_(std::move(uinput_path)) {}

uinput_pointing_device::~uinput_pointing_device() {
  destroy();
}

// Any failure calls destroy(), so a failed create() leaves nothing open and exists() false.
std::error_code uinput_pointing_device::create() {
  if (exists()) {
    return {};
  }

  fd_ = ::open(uinput_path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    auto ec = from_errno(errno);
    fd_ = -1;
    return ec;
  }

  template_ = libevdev_new();
  if (!template_) {
    destroy();
    return from_errno(ENOMEM);
  }
  libevdev_set_name(template_, device_name);
  libevdev_set_id_bustype(template_, trevlo::virtual_mouse::bus);
  libevdev_set_id_vendor(template_, vendor_id);
  libevdev_set_id_product(template_, product_id);
  libevdev_set_id_version(template_, version);

  // Each step runs only while rc is still zero, so the first failure stops the rest and is
  // reported as EINVAL.
  int rc = libevdev_enable_event_type(template_, EV_REL);
  for (auto axis : relative_axes) {
    rc = rc ? rc : libevdev_enable_event_code(template_, EV_REL, axis, nullptr);
  }
  rc = rc ? rc : libevdev_enable_event_type(template_, EV_KEY);
  for (const auto& b : buttons) {
    rc = rc ? rc : libevdev_enable_event_code(template_, EV_KEY, b.code, nullptr);
  }
  if (rc != 0) {
    destroy();
    return from_errno(EINVAL);
  }

  // Returns a negative errno on failure, hence -rc below.
  rc = libevdev_uinput_create_from_device(template_, fd_, &uinput_);
  if (rc != 0) {
    // Keeps destroy() from handing an unset handle to libevdev_uinput_destroy.
    uinput_ = nullptr;
    destroy();
    return from_errno(-rc);
  }

  // A new device has no button down, so the first report's pressed buttons all count as changes.
  last_buttons_ = 0;
  return {};
}

void uinput_pointing_device::destroy() {
  if (uinput_) {
    // Removes the device from the kernel; the kernel releases any button still held.
    libevdev_uinput_destroy(uinput_);
    uinput_ = nullptr;
  }
  if (template_) {
    libevdev_free(template_);
    template_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  last_buttons_ = 0;
}

bool uinput_pointing_device::exists() const {
  return uinput_ != nullptr;
}

std::error_code uinput_pointing_device::post_report(const pointer_report& report) {
  if (!uinput_) {
    return from_errno(ENODEV);
  }

  bool wrote = false;
  auto write = [&](unsigned int type, unsigned int code, int value) -> std::error_code {
    int rc = libevdev_uinput_write_event(uinput_, type, code, value);
    if (rc != 0) {
      return from_errno(-rc);
    }
    wrote = true;
    return {};
  };

  // Only changed buttons are written: last 0b001 and report 0b011 write BTN_RIGHT 1 alone.
  for (const auto& b : buttons) {
    bool now = (report.buttons & b.mask) != 0;
    bool before = (last_buttons_ & b.mask) != 0;
    if (now != before) {
      if (auto ec = write(EV_KEY, b.code, now ? 1 : 0)) {
        return ec;
      }
    }
  }
  // Masking drops the higher bits, so they never show up as a change on the next report.
  last_buttons_ = report.buttons & (buttons[0].mask | buttons[1].mask | buttons[2].mask);

  const std::array<std::pair<unsigned int, int>, 4> motion{{
      {REL_X, report.x},
      {REL_Y, report.y},
      {REL_WHEEL, report.vertical_wheel},
      {REL_HWHEEL, report.horizontal_wheel},
  }};
  for (auto [axis, value] : motion) {
    if (value != 0) {
      if (auto ec = write(EV_REL, axis, value)) {
        return ec;
      }
    }
  }

  // The frame is closed only when something was written, so an idle report produces no event at
  // all.
  if (wrote) {
    int rc = libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0);
    if (rc != 0) {
      return from_errno(-rc);
    }
  }
  return {};
}

std::string uinput_pointing_device::describe() const {
  if (!uinput_) {
    return "uinput (" + uinput_path_.string() + ")";
  }
  auto node = devnode();
  return std::string("\"") + device_name + "\" (USB)" + (node.empty() ? "" : " at " + node);
}

std::string uinput_pointing_device::devnode() const {
  if (!uinput_) {
    return {};
  }
  const char* node = libevdev_uinput_get_devnode(uinput_);
  return node ? node : "";
}

} // namespace trevlo::vhid_service
