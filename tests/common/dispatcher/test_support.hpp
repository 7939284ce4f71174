#pragma once

#include <pqrs/dispatcher.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trevlo_test {

using namespace std::chrono_literals;

// Upper bound for waiting on something that must happen; reaching it means a hang, not slowness.
inline constexpr auto hang_guard = 30s;

// A clock that moves only when told to.
class manual_time_source final : public pqrs::dispatcher::time_source {
public:
  explicit manual_time_source(pqrs::dispatcher::time_point t) : now_(t.time_since_epoch().count()) {}

  pqrs::dispatcher::time_point now() override {
    ++reads_;
    return pqrs::dispatcher::time_point(pqrs::dispatcher::duration(now_.load()));
  }

  void set(pqrs::dispatcher::time_point t) { now_ = t.time_since_epoch().count(); }

  // How often now() was called: the worker reads the clock when it decides how long to sleep.
  int reads() const { return reads_.load(); }

  bool wait_for_reads_above(int n) const {
    auto deadline = std::chrono::steady_clock::now() + hang_guard;
    while (reads_.load() <= n) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

private:
  std::atomic<int64_t> now_;
  std::atomic<int> reads_ = 0;
};

// Thread-safe list of events with a wait for a given number of them.
class recorder final {
public:
  // Notifies under the lock, so a waiter that sees the event may destroy the recorder at once.
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  // False if the count was not reached before the hang guard.
  bool wait_for_count(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, hang_guard, [&] { return events_.size() >= n; });
  }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::string joined() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (const auto& e : events_) {
      s += e;
    }
    return s;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A one-shot flag that can be waited for with the hang guard.
class latch final {
public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, hang_guard, [&] { return open_; });
  }

  bool is_open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

} // namespace trevlo_test
