#pragma once

// pqrs::dispatcher::dispatcher: a serial work queue with one worker thread of its own.
//
// Work is posted under an object id and runs on the worker, one function at a time, in the order
// of due times and never before its due time. Queue order:
//   - entries posted with when_head() come first, the one posted last at the very front;
//   - all others follow in ascending due time; equal due times keep their posting order.
// Once detach(id) returns on a thread other than the worker, no function posted under id is
// running or will run.
//
// The queue is kept in three parts that together hold exactly that order: a stack of head
// entries, a first-in first-out ring of immediate entries, and timed entries in a tree ordered by
// due time (insertion by binary search, after equal due times) and indexed by object id.
// Immediate work, the common case, is thus posted and taken out in constant time without an
// allocation, and detaching an id walks the immediate ring once and visits only its own timed
// entries.
//
// Locking. The attached ids are changed only with both the attached ids mutex and the queue mutex
// held (always taken in that order), so either one alone is enough to read them: attached() takes
// the attached ids mutex, enqueue() and the worker take the queue mutex. The queue mutex also
// guards the id of the running entry; the worker sets it in the same critical section in which
// it takes the entry out and checks that its id is still attached, so an entry can never be taken
// out, then detached, then started. No lock is held while a posted function runs.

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
#include <unordered_map>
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
    size_t timed_slot = 0; // position in the timed index of its object id (timed entries only)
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
    std::lock_guard<std::mutex> attached_lock(attached_ids_mutex_);
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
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
      std::lock_guard<std::mutex> lock(queue_mutex_);

      if (exit_ || !attached_ids_.contains(id.get())) {
        return false;
      }

      entry e{id.get(), std::move(function)};
      bool first;
      if (when == when_head()) {
        head_entries_.push_back(std::move(e));
        first = true;
      } else if (when == when_immediately()) {
        immediate_entries_.push_back(std::move(e));
        first = immediate_entries_.size() == 1;
      } else {
        // Binary search: a multimap inserts after every element with an equal key.
        auto value = e.object_id_value;
        auto it = timed_entries_.emplace(when, std::move(e));
        auto& slots = timed_index_[value];
        it->second.timed_slot = slots.size();
        slots.push_back(it);
        first = it == timed_entries_.begin();
      }

      // The worker only needs a wake-up when it sleeps (then nothing is due) and the new entry is
      // the first one: otherwise it is busy or already waiting for an entry that comes earlier.
      if (worker_waiting_ && first) {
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
    auto wait = !on_worker_thread();

    // Dropped work is destroyed after the locks are released: destroying a function may release
    // the last reference to an object that itself posts or detaches.
    std::vector<std::function<void()>> removed;
    {
      std::unique_lock<std::mutex> attached_lock(attached_ids_mutex_);
      std::unique_lock<std::mutex> queue_lock(queue_mutex_);

      if (attached_ids_.erase(value) == 0) {
        return false;
      }
      attached_lock.unlock();

      auto matches = [value](const entry& e) { return e.object_id_value == value; };
      for (auto& e : head_entries_) {
        if (matches(e)) {
          removed.push_back(std::move(e.function));
        }
      }
      std::erase_if(head_entries_, matches);
      immediate_entries_.remove_if(matches, removed);
      if (auto found = timed_index_.find(value); found != std::end(timed_index_)) {
        for (auto it : found->second) {
          removed.push_back(std::move(it->second.function));
          timed_entries_.erase(it);
        }
        timed_index_.erase(found);
      }

      if (wait) {
        ++running_waiters_;
        running_cv_.wait(queue_lock, [&] { return running_object_id_ != value; });
        --running_waiters_;
      }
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

    bool done = false; // guarded by queue_mutex_

    auto accepted = enqueue(
        object_id_,
        [this, &function, &done] {
          function();
          std::lock_guard<std::mutex> lock(queue_mutex_);
          done = true;
          running_cv_.notify_all();
        },
        when_head());

    if (!accepted) {
      return;
    }

    std::unique_lock<std::mutex> lock(queue_mutex_);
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
  // A growable ring buffer of entries: first in, first out, no allocation once it is large enough.
  class entry_ring final {
  public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

    void push_back(entry&& e) {
      if (size_ == buffer_.size()) {
        grow();
      }
      buffer_[(head_ + size_) & mask()] = std::move(e);
      ++size_;
    }

    entry& front() { return buffer_[head_]; }

    void pop_front() {
      head_ = (head_ + 1) & mask();
      --size_;
    }

    // The capacity is a power of two.
    size_t mask() const { return buffer_.size() - 1; }

    // Moves the functions of matching entries into `removed`, keeping the order of the others.
    template <typename Predicate>
    void remove_if(Predicate matches, std::vector<std::function<void()>>& removed) {
      size_t kept = 0;
      for (size_t i = 0; i < size_; ++i) {
        auto& e = buffer_[(head_ + i) & mask()];
        if (matches(e)) {
          removed.push_back(std::move(e.function));
          e.function = nullptr;
        } else {
          if (kept != i) {
            buffer_[(head_ + kept) & mask()] = std::move(e);
          }
          ++kept;
        }
      }
      size_ = kept;
    }

  private:
    void grow() {
      std::vector<entry> bigger(std::max<size_t>(16, buffer_.size() * 2));
      for (size_t i = 0; i < size_; ++i) {
        bigger[i] = std::move(buffer_[(head_ + i) & mask()]);
      }
      buffer_ = std::move(bigger);
      head_ = 0;
    }

    std::vector<entry> buffer_;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  using timed_iterator = std::multimap<time_point, entry>::iterator;

  // A timed entry with a far-away due time (or a stopped clock) is re-examined at least this often.
  static constexpr duration max_wait = std::chrono::hours(24);

  // True inside work run by the worker. Checks that the worker still runs, since a thread created
  // after it has ended may be given the same identity.
  bool on_worker_thread() const {
    if (std::this_thread::get_id() != worker_thread_id_) {
      return false;
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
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

  // Called with queue_mutex_ held. The first entry: head entries (last posted first), then timed
  // entries with a due time below the immediate point (not posted by this system, but ordered all
  // the same), then immediate entries, then the other timed entries.
  enum class part { none, head, early_timed, immediate, timed };

  part first_part() const {
    if (!head_entries_.empty()) {
      return part::head;
    }
    if (!timed_entries_.empty() && timed_entries_.begin()->first < when_immediately()) {
      return part::early_timed;
    }
    if (!immediate_entries_.empty()) {
      return part::immediate;
    }
    if (!timed_entries_.empty()) {
      return part::timed;
    }
    return part::none;
  }

  // Called with queue_mutex_ held. Returns the part whose first entry is due, or part::none on exit.
  part wait_for_due_entry(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (exit_) {
        return part::none;
      }

      auto p = first_part();
      if (p == part::none) {
        worker_waiting_ = true;
        queue_cv_.wait(lock);
        worker_waiting_ = false;
        continue;
      }
      if (p != part::timed) {
        return p;
      }

      auto front = timed_entries_.begin()->first;
      auto now = dispatcher_time();
      if (front <= now) {
        return p;
      }

      // Sleep on the monotonic clock. Every wake-up starts over with the entry that is first at
      // that moment, so an entry posted ahead of the one being waited for shortens the sleep.
      auto wait = std::min<duration>(front - now, max_wait);
      worker_waiting_ = true;
      queue_cv_.wait_until(lock, std::chrono::steady_clock::now() + wait);
      worker_waiting_ = false;
    }
  }

  // Called with queue_mutex_ held.
  entry take_first(part p) {
    entry e;
    switch (p) {
      case part::head:
        e = std::move(head_entries_.back());
        head_entries_.pop_back();
        break;
      case part::immediate:
        e = std::move(immediate_entries_.front());
        immediate_entries_.front().function = nullptr;
        immediate_entries_.pop_front();
        break;
      case part::early_timed:
      case part::timed:
        unindex(timed_entries_.begin());
        e = std::move(timed_entries_.begin()->second);
        timed_entries_.erase(timed_entries_.begin());
        break;
      case part::none:
        break;
    }
    return e;
  }

  // Called with queue_mutex_ held, before a timed entry leaves the queue.
  void unindex(timed_iterator it) {
    auto found = timed_index_.find(it->second.object_id_value);
    if (found == std::end(timed_index_)) {
      return;
    }
    auto& its = found->second;
    auto slot = it->second.timed_slot;
    its[slot] = its.back();
    its[slot]->second.timed_slot = slot;
    its.pop_back();
    if (its.empty()) {
      timed_index_.erase(found);
    }
  }

  void worker_loop() {
    worker_thread_id_ = std::this_thread::get_id();
    start_up_wait_->notify();

    entry e;
    bool run = false;

    for (;;) {
      {
        std::unique_lock<std::mutex> lock(queue_mutex_);

        // The previous entry has finished and its function is released.
        if (running_object_id_) {
          running_object_id_.reset();
          if (running_waiters_ > 0) {
            running_cv_.notify_all();
          }
        }

        auto p = wait_for_due_entry(lock);
        if (p == part::none) {
          worker_exited_ = true;
          if (running_waiters_ > 0) {
            running_cv_.notify_all();
          }
          break;
        }

        e = take_first(p);
        running_object_id_ = e.object_id_value;
        run = attached_ids_.contains(e.object_id_value);
      }

      if (run) {
        e.function();
      }
      // Release what the function holds before a waiting detach may return.
      e.function = nullptr;
    }
  }

  std::weak_ptr<time_source> weak_time_source_;
  mutable std::mutex time_source_mutex_;

  std::thread worker_thread_;
  std::thread::id worker_thread_id_;
  std::mutex join_mutex_;
  std::shared_ptr<thread_wait> start_up_wait_;

  // Guarded by queue_mutex_.
  std::vector<entry> head_entries_; // a stack: the last posted is taken first
  entry_ring immediate_entries_;
  std::multimap<time_point, entry> timed_entries_;
  // The timed entries of each object id, so that detaching does not walk the whole tree.
  std::unordered_map<uint64_t, std::vector<timed_iterator>> timed_index_;
  bool exit_ = false;
  bool worker_waiting_ = false;
  std::optional<uint64_t> running_object_id_;
  size_t running_waiters_ = 0;
  bool worker_exited_ = false;
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable running_cv_;

  object_id object_id_;

  // Changed with both mutexes held; read with either.
  std::unordered_set<uint64_t> attached_ids_;
  mutable std::mutex attached_ids_mutex_;
};

} // namespace pqrs::dispatcher
