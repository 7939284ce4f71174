#pragma once

// A virtual mouse that lives only in memory, for demonstrations and tests on machines without
// uinput. It remembers what a real device would have received; its counters may be read from any
// thread.

#include "virtual_pointing_device.hpp"

#include <mutex>

namespace trevlo::vhid_service {

class simulated_pointing_device final : public virtual_pointing_device {
public:
  std::error_code create() override {
    std::lock_guard lock(mutex_);
    if (!exists_) {
      exists_ = true;
      ++creations_;
      last_report_ = {};
    }
    return {};
  }

  void destroy() override {
    std::lock_guard lock(mutex_);
    exists_ = false;
  }

  bool exists() const override {
    std::lock_guard lock(mutex_);
    return exists_;
  }

  std::error_code post_report(const pointer_report& report) override {
    std::lock_guard lock(mutex_);
    if (!exists_) {
      return std::make_error_code(std::errc::no_such_device);
    }
    ++reports_;
    last_report_ = report;
    return {};
  }

  std::string describe() const override { return "kept in memory, no real input device"; }

  // How many times a device came into being, and how many reports reached it in total.
  int creations() const {
    std::lock_guard lock(mutex_);
    return creations_;
  }
  int reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  pointer_report last_report() const {
    std::lock_guard lock(mutex_);
    return last_report_;
  }

private:
  mutable std::mutex mutex_;
  bool exists_ = false;
  int creations_ = 0;
  int reports_ = 0;
  pointer_report last_report_;
};

} // namespace trevlo::vhid_service
