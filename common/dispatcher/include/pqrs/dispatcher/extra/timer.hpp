#pragma once

// pqrs::dispatcher::extra::timer: calls a function on the dispatcher thread at once and then every
// interval, under the object id of the dispatcher client that owns it. It is a member of that
// client and must be destroyed only after the client has detached (otherwise the process aborts).
//
// start() and stop() may be called from any thread; they only post work. Generation, function and
// interval are touched only on the dispatcher thread.

#include <pqrs/dispatcher/extra/dispatcher_client.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace pqrs::dispatcher::extra {

class timer final {
public:
  explicit timer(dispatcher_client& owner) : owner_(owner) {}

  ~timer() {
    if (owner_.attached()) {
      std::fputs("pqrs::dispatcher::extra::timer destroyed while its owner is attached\n", stderr);
      std::abort();
    }
  }

  timer(const timer&) = delete;
  timer& operator=(const timer&) = delete;

  // (Re)starts the timer: the first call comes at once, then one every interval after the
  // previous tick ran. A restart voids the ticks of the earlier chain.
  void start(std::function<void()> function, std::chrono::milliseconds interval) {
    owner_.enqueue_to_dispatcher(
        [this, function = std::move(function), interval]() mutable {
          ++generation_;
          function_ = std::move(function);
          interval_ = interval;
          call_function(generation_);
        },
        when_immediately());
  }

  // Ticks already queued become harmless. After the owner has detached this posts nothing.
  void stop() {
    owner_.enqueue_to_dispatcher(
        [this] {
          ++generation_;
          function_ = nullptr;
          interval_ = std::chrono::milliseconds(0);
        },
        when_immediately());
  }

private:
  // Posts the next tick of chain n; false if it was refused, which ends the chain.
  bool enqueue(int32_t n) {
    return owner_.enqueue_to_dispatcher(
        [this, n] { call_function(n); },
        owner_.when_now() + interval_);
  }

  // One tick of chain n.
  void call_function(int32_t n) {
    if (n != generation_) {
      return;
    }

    if (function_) {
      if (!owner_.enqueue_to_dispatcher(function_, when_immediately())) {
        return;
      }
    }

    enqueue(n);
  }

  dispatcher_client& owner_;
  int32_t generation_ = 0;
  std::function<void()> function_;
  std::chrono::milliseconds interval_{0};
};

} // namespace pqrs::dispatcher::extra
