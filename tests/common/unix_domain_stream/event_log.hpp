/*
 * Records the lines a test's handlers add, together with the thread and steady-clock time of each,
 * and lets the test thread block until enough matching lines exist. `add` appends to three
 * parallel vectors under one mutex and wakes every waiter; readers copy or scan them under the
 * same mutex. `dispatcher_holder` owns a dispatcher for one test and can run a function on its
 * thread and wait for it.
 */
#pragma once

// Records signal emissions as short lines ("received 01 02", "error_occurred
// asio.misc:...") and lets the test thread wait for them.

#include "raw_socket.hpp"
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <pqrs/dispatcher.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace trevlo_test {

// Category name, a colon and the numeric value, so equal numbers from different categories stay
// apart.
inline std::string describe(const std::error_code& ec) {
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

class event_log final {
public:
  // lines_, threads_ and times_ grow together, so index i in each refers to the same event, which
  // `times_of` relies on.
  void add(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
      threads_.push_back(std::this_thread::get_id());
      times_.push_back(std::chrono::steady_clock::now());
    }
    // Notified after the lock is released, so woken waiters do not block at once on the mutex.
    condition_.notify_all();
  }

  // All three are cleared together to keep their lengths equal.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    threads_.clear();
    times_.clear();
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

  // Steady-clock times at which the lines matching `line` were added.
  std::vector<std::chrono::steady_clock::time_point> times_of(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::chrono::steady_clock::time_point> result;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i] == line) {
        result.push_back(times_[i]);
      }
    }
    return result;
  }

  size_t count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(lines_.begin(), lines_.end(), line);
  }

  // Waits until `predicate(lines)` holds; false after `patience`.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& predicate,
            std::chrono::milliseconds timeout = patience) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns the predicate's last value, so a line added just as the time-out expires still
    // counts.
    return condition_.wait_for(lock, timeout, [&] { return predicate(lines_); });
  }

  bool wait_count(const std::string& line, size_t n, std::chrono::milliseconds timeout = patience) const {
    return wait([&](const auto& lines) {
      // At least n, so extra matching lines added after the awaited one do not make the wait fail.
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= n;
    },
                timeout);
  }

  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = patience) const {
    return wait_count(line, 1, timeout);
  }

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable condition_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// One dispatcher with its own clock, for the length of a test.
class dispatcher_holder final {
public:
  dispatcher_holder()
      : time_source_(std::make_shared<pqrs::dispatcher::hardware_time_source>()),
        dispatcher_(std::make_shared<pqrs::dispatcher::dispatcher>(time_source_)) {}

  ~dispatcher_holder() { dispatcher_->terminate(); }

  const std::shared_ptr<pqrs::dispatcher::dispatcher>& get() const { return dispatcher_; }

  // Runs `function` on the dispatcher thread and waits for it.
  void run_on_worker(const std::function<void()>& function) {
    pqrs::dispatcher::object_id id;
    // The work is queued under an id attached only for this call and detached once it has run.
    dispatcher_->attach(id);
    auto wait = pqrs::thread_wait::make_thread_wait();
    // Capturing `function` and `wait` by reference holds because wait_notice blocks until the
    // lambda has notified.
    dispatcher_->enqueue(id, [&] {
      function();
      wait->notify();
    },
                         pqrs::dispatcher::when_immediately());
    wait->wait_notice();
    dispatcher_->detach(id);
  }

private:
  std::shared_ptr<pqrs::dispatcher::time_source> time_source_;
  std::shared_ptr<pqrs::dispatcher::dispatcher> dispatcher_;
};

} // namespace trevlo_test
