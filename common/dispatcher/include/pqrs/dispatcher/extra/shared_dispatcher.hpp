#pragma once

// pqrs::dispatcher::extra::shared_dispatcher: the process-wide holder of the one time source and
// the one dispatcher. initialize() at start-up before any client exists, terminate() at the very
// end after the last client is gone. Work running on the dispatcher thread must not call any of
// its operations (terminate() holds the instance's mutex while it joins the worker).

#include <pqrs/dispatcher/dispatcher.hpp>

#include <memory>
#include <mutex>

namespace pqrs::dispatcher::extra {

class shared_dispatcher final {
public:
  static std::shared_ptr<shared_dispatcher> get_shared_dispatcher() {
    // Created on first use and kept until the process exits.
    static auto* creation_mutex = new std::mutex();
    static auto* instance = new std::shared_ptr<shared_dispatcher>();

    std::lock_guard<std::mutex> lock(*creation_mutex);
    if (!*instance) {
      *instance = std::shared_ptr<shared_dispatcher>(new shared_dispatcher());
    }
    return *instance;
  }

  shared_dispatcher(const shared_dispatcher&) = delete;
  shared_dispatcher& operator=(const shared_dispatcher&) = delete;

  // Creates the time source and the dispatcher if they do not exist.
  void initialize() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!time_source_) {
      time_source_ = std::make_shared<hardware_time_source>();
    }
    if (!dispatcher_) {
      dispatcher_ = std::make_shared<dispatcher>(time_source_);
    }
  }

  // Empty before initialize() and after terminate().
  std::shared_ptr<dispatcher> get_dispatcher() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dispatcher_;
  }

  // Ends and drops the dispatcher, then drops the time source.
  void terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dispatcher_) {
      dispatcher_->terminate();
      dispatcher_ = nullptr;
    }
    time_source_ = nullptr;
  }

private:
  shared_dispatcher() = default;

  std::shared_ptr<time_source> time_source_;
  std::shared_ptr<dispatcher> dispatcher_;
  mutable std::mutex mutex_;
};

} // namespace pqrs::dispatcher::extra
