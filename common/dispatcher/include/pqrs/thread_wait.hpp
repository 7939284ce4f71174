#pragma once

// pqrs::thread_wait: a one-shot notice from one thread to another.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace pqrs {

class thread_wait {
public:
  virtual ~thread_wait() = default;

  thread_wait(const thread_wait&) = delete;
  thread_wait& operator=(const thread_wait&) = delete;

  // Held by shared pointer so that the notifying and the waiting thread can both keep it.
  static std::shared_ptr<thread_wait> make_thread_wait() {
    return std::shared_ptr<thread_wait>(new thread_wait());
  }

  void notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notice_ = true;
    }
    cv_.notify_all();
  }

  // Returns at once if notify() was already called. The notice is never reset.
  void wait_notice() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return notice_; });
  }

private:
  thread_wait() = default;

  bool notice_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
};

} // namespace pqrs
