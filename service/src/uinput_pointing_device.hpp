#pragma once

// A real virtual mouse through the kernel's uinput, built with libevdev: relative X/Y and both
// wheels, left/right/middle buttons, on the USB bus so that libinput counts it as an external mouse
// (which is what makes "disable touchpad while an external mouse is connected" take effect).

#include "virtual_pointing_device.hpp"

#include <trevlo/virtual_mouse.hpp>

#include <filesystem>

struct libevdev;
struct libevdev_uinput;

namespace trevlo::vhid_service {

class uinput_pointing_device final : public virtual_pointing_device {
public:
  // How it names itself to the kernel (common/, so that others can tell it from a user's mouse).
  static constexpr const char* device_name = trevlo::virtual_mouse::device_name;
  static constexpr int vendor_id = trevlo::virtual_mouse::vendor_id;
  static constexpr int product_id = trevlo::virtual_mouse::product_id;
  static constexpr int version = trevlo::virtual_mouse::version;

  explicit uinput_pointing_device(std::filesystem::path uinput_path = "/dev/uinput");
  ~uinput_pointing_device() override;

  uinput_pointing_device(const uinput_pointing_device&) = delete;
  uinput_pointing_device& operator=(const uinput_pointing_device&) = delete;

  // Fails with the system error of opening the uinput node or of creating the device.
  std::error_code create() override;
  void destroy() override;
  bool exists() const override;
  std::error_code post_report(const pointer_report& report) override;
  std::string describe() const override;

  // The event node of the device ("/dev/input/eventN"), empty when there is none or it is unknown.
  std::string devnode() const;
  const std::filesystem::path& uinput_path() const { return uinput_path_; }

private:
  std::filesystem::path uinput_path_;
  int fd_ = -1;
  libevdev* template_ = nullptr;
  libevdev_uinput* uinput_ = nullptr;
  uint32_t last_buttons_ = 0;
};

} // namespace trevlo::vhid_service
