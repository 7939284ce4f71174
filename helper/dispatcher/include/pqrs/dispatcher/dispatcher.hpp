#pragma once

// pqrs::dispatcher::dispatcher: a serial work queue with one worker thread of its own.
//
// Work is posted under an object id and runs on the worker, one function at a time, in the order
// of due times and never before its due time. Queue order:
//   - entries posted with when_head() come first, the one posted last at the very front;
//   - all others follow in ascending due time; equal due times keep their posting order.
// Once detach(id) returns on a thread other than the worker, no function posted under id is
// running or will run.

#include <pqrs/dispatcher/object_id.hpp>
#include <pqrs/dispatcher/time_source.hpp>
#include <pqrs/thread_wait.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pqrs::dispatcher {

class dispatcher final {
public:
  // One piece of queued work. Its due time is the key under which the queue holds it.
  struct entry final {
    uint64_t object_id_value = 0;
    std::function<void()> function;
  };

  explicit dispatcher(std::weak_ptr<time_source> weak_time_source)
      : weak_time_source_(std::move(weak_time_source)),
        start_up_wait_(thread_wait::make_thread_wait()) {
    worker_thread_ = std::thread([this] { worker_loop(); });

    // The worker records its identity before it notifies.
    start_up_wait_->wait_notice();

    attach(object_id_);
  }

  ~dispatcher() {
    terminate();
    // Entries still queued are released unrun together with the queue.
  }

  dispatcher(const dispatcher&) = delete;
  dispatcher& operator=(const dispatcher&) = delete;

  // Returns false, and attaches nothing, once terminate() has begun.
  bool attach(const object_id& id) {
    std::scoped_lock lock(attached_ids_mutex_, queue_mutex_);
    if (exit_) {
      return false;
    }
    attached_ids_.insert(id.get());
    return true;
  }

  bool attached(const object_id& id) const {
    std::lock_guard<std::mutex> lock(attached_ids_mutex_);
    return attached_ids_.contains(id.get());
  }

  // Posts `function` to run at `when` or later. Returns false, dropping the function unrun, if id
  // is not attached or terminate() has begun. `function` must not be empty and must not throw.
  bool enqueue(const object_id& id, std::function<void()> function, time_point when) {
    bool wake_worker = false;
    {
      std::scoped_lock lock(attached_ids_mutex_, queue_mutex_);

      if (exit_ || !attached_ids_.contains(id.get())) {
        return false;
      }

      entry e{id.get(), std::move(function)};
      queue_type::iterator it;

      if (!free_nodes_.empty()) {
        auto node = std::move(free_nodes_.back());
        free_nodes_.pop_back();
        node.key() = when;
        node.mapped() = std::move(e);
        if (when == when_head()) {
          it = queue_.insert(queue_.begin(), std::move(node));
        } else {
          // A multimap inserts after every element with an equal key (binary search).
          it = queue_.insert(std::move(node));
        }
      } else {
        if (when == when_head()) {
          it = queue_.emplace_hint(queue_.begin(), when, std::move(e));
        } else {
          it = queue_.emplace(when, std::move(e));
        }
      }

      // The worker only needs a wake-up when it sleeps and the new entry is now the first one:
      // otherwise it is either busy or already waiting for an entry that comes earlier.
      if (worker_waiting_ && it == queue_.begin()) {
        worker_waiting_ = false;
        wake_worker = true;
      }
    }

    if (wake_worker) {
      queue_cv_.notify_one();
    }
    return true;
  }

  // Detaches id and drops its queued work. Unless called on the worker thread, waits until a
  // function of id that is running now has returned. Returns false if id was not attached.
  bool detach(const object_id& id) {
    auto value = id.get();

    // Dropped work is destroyed after the locks are released: destroying a function may release
    // the last reference to an object that itself posts or detaches.
    std::vector<queue_type::node_type> removed;
    {
      std::scoped_lock lock(attached_ids_mutex_, queue_mutex_);

      if (attached_ids_.erase(value) == 0) {
        return false;
      }

      for (auto it = std::begin(queue_); it != std::end(queue_);) {
        if (it->second.object_id_value == value) {
          auto next = std::next(it);
          removed.push_back(queue_.extract(it));
          it = next;
        } else {
          ++it;
        }
      }
    }
    removed.clear();

    if (!on_worker_thread()) {
      std::unique_lock<std::mutex> lock(running_mutex_);
      ++running_waiters_;
      running_cv_.wait(lock, [&] { return running_object_id_ != value; });
      --running_waiters_;
    }

    return true;
  }

  // Detaches id, then runs `function` once on the worker thread: at once when called on the
  // worker, otherwise after the function running now (if any) and before all other queued work;
  // returns after it has run. If id was not attached, `function` is not called. If the worker
  // stops before it gets there (terminate() on another thread), `function` is not called and
  // this returns when the worker has stopped.
  void detach(const object_id& id, const std::function<void()>& function) {
    if (!detach(id)) {
      return;
    }

    if (on_worker_thread()) {
      function();
      return;
    }

    bool done = false; // guarded by running_mutex_

    auto accepted = enqueue(
        object_id_,
        [this, &function, &done] {
          function();
          {
            std::lock_guard<std::mutex> lock(running_mutex_);
            done = true;
          }
          running_cv_.notify_all();
        },
        when_head());

    if (!accepted) {
      return;
    }

    std::unique_lock<std::mutex> lock(running_mutex_);
    ++running_waiters_;
    running_cv_.wait(lock, [&] { return done || worker_exited_; });
    --running_waiters_;
  }

  // Stops the worker thread and waits for it. Queued entries are not run. Calling it on the
  // worker thread is a programming error and aborts the process.
  void terminate() {
    if (on_worker_thread()) {
      std::fputs("pqrs::dispatcher::dispatcher::terminate() called on the worker thread\n", stderr);
      std::abort();
    }

    std::lock_guard<std::mutex> join_lock(join_mutex_);

    if (!worker_thread_.joinable()) {
      return;
    }

    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      exit_ = true;
    }
    queue_cv_.notify_all();

    worker_thread_.join();
  }

  std::shared_ptr<time_source> lock_weak_time_source() const {
    std::lock_guard<std::mutex> lock(time_source_mutex_);
    return weak_time_source_.lock();
  }

private:
  using queue_type = std::multimap<time_point, entry>;

  // Recycled queue nodes save one allocation per posted function.
  static constexpr size_t max_free_nodes = 256;

  // A timed entry with a far-away due time (or a stopped clock) is re-examined at least this often.
  static constexpr duration max_wait = std::chrono::hours(24);

  // True inside work run by the worker. Checks that the worker still runs, since a thread created
  // after it has ended may be given the same identity.
  bool on_worker_thread() const {
    if (std::this_thread::get_id() != worker_thread_id_) {
      return false;
    }
    std::lock_guard<std::mutex> lock(running_mutex_);
    return !worker_exited_;
  }

  // The time source's now(), never earlier than when_immediately(); when_immediately() if the
  // time source is gone.
  time_point dispatcher_time() const {
    if (auto s = lock_weak_time_source()) {
      return std::max(s->now(), when_immediately());
    }
    return when_immediately();
  }

  // Called with queue_mutex_ held. Returns true when the first entry is due, false on exit.
  bool wait_for_due_entry(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (exit_) {
        return false;
      }

      if (queue_.empty()) {
        worker_waiting_ = true;
        queue_cv_.wait(lock);
        worker_waiting_ = false;
        continue;
      }

      auto front = queue_.begin()->first;
      if (front <= when_immediately()) {
        return true;
      }

      auto now = dispatcher_time();
      if (front <= now) {
        return true;
      }

      // Sleep on the monotonic clock. Every wake-up starts over with the entry that is first at
      // that moment, so an entry posted ahead of the one being waited for shortens the sleep.
      auto wait = std::min<duration>(front - now, max_wait);
      worker_waiting_ = true;
      queue_cv_.wait_until(lock, std::chrono::steady_clock::now() + wait);
      worker_waiting_ = false;
    }
  }

  void worker_loop() {
    worker_thread_id_ = std::this_thread::get_id();
    start_up_wait_->notify();

    queue_type::node_type node;

    for (;;) {
      {
        std::unique_lock<std::mutex> lock(queue_mutex_);

        if (node) {
          if (free_nodes_.size() < max_free_nodes) {
            free_nodes_.push_back(std::move(node));
          }
          node = queue_type::node_type();
        }

        if (!wait_for_due_entry(lock)) {
          break;
        }

        node = queue_.extract(queue_.begin());
      }

      run(node.mapped());
    }

    {
      std::lock_guard<std::mutex> lock(running_mutex_);
      worker_exited_ = true;
    }
    running_cv_.notify_all();
  }

  void run(entry& e) {
    {
      std::lock_guard<std::mutex> lock(running_mutex_);
      running_object_id_ = e.object_id_value;
    }

    // An entry taken out just before its object was detached must not run.
    bool still_attached;
    {
      std::lock_guard<std::mutex> lock(attached_ids_mutex_);
      still_attached = attached_ids_.contains(e.object_id_value);
    }
    if (still_attached) {
      e.function();
    }

    // Release what the function holds before a waiting detach may return.
    e.function = nullptr;

    bool notify;
    {
      std::lock_guard<std::mutex> lock(running_mutex_);
      running_object_id_.reset();
      notify = running_waiters_ > 0;
    }
    if (notify) {
      running_cv_.notify_all();
    }
  }

  std::weak_ptr<time_source> weak_time_source_;
  mutable std::mutex time_source_mutex_;

  std::thread worker_thread_;
  std::thread::id worker_thread_id_;
  std::mutex join_mutex_;
  std::shared_ptr<thread_wait> start_up_wait_;

  queue_type queue_;
  std::vector<queue_type::node_type> free_nodes_;
  bool exit_ = false;
  bool worker_waiting_ = false;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;

  object_id object_id_;

  std::unordered_set<uint64_t> attached_ids_;
  mutable std::mutex attached_ids_mutex_;

  std::optional<uint64_t> running_object_id_;
  size_t running_waiters_ = 0;
  bool worker_exited_ = false;
  mutable std::mutex running_mutex_;
  std::condition_variable running_cv_;
};

} // namespace pqrs::dispatcher
