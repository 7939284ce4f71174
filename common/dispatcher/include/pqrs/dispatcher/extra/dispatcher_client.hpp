#pragma once

// pqrs::dispatcher::extra::dispatcher_client: the base of every object that posts work to a
// dispatcher. It owns the object's id, attaches it at construction and posts and detaches in a form
// that is safe when the dispatcher is already gone.
//
// Every derived class must detach in its own destructor, before its members go:
//   ~my_client() override {
//     detach_from_dispatcher([this] { timer_.stop(); /* release what the worker uses */ });
//   }
// or detach_from_dispatcher() when there is nothing to release. Destroying a client that is still
// attached to a live dispatcher aborts the process.

#include <pqrs/dispatcher/dispatcher.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace pqrs::dispatcher::extra {

class dispatcher_client {
public:
  // Attaches if the dispatcher still exists; a refused attach (dispatcher terminating) leaves the
  // client unattached, and then every post is refused.
  explicit dispatcher_client(std::weak_ptr<dispatcher> weak_dispatcher)
      : weak_dispatcher_(std::move(weak_dispatcher)) {
    if (auto d = weak_dispatcher_.lock()) {
      d->attach(object_id_);
    }
  }

  virtual ~dispatcher_client() {
    if (auto d = weak_dispatcher_.lock()) {
      if (d->attached(object_id_)) {
        std::fputs("pqrs::dispatcher::extra::dispatcher_client destroyed while attached: "
                   "call detach_from_dispatcher in the derived destructor\n",
                   stderr);
        std::abort();
      }
    }
  }

  dispatcher_client(const dispatcher_client&) = delete;
  dispatcher_client& operator=(const dispatcher_client&) = delete;

  bool attached() const {
    if (auto d = weak_dispatcher_.lock()) {
      return d->attached(object_id_);
    }
    return false;
  }

  // The dispatcher's clock; when_immediately() if the dispatcher or its clock is gone.
  time_point when_now() const {
    if (auto d = weak_dispatcher_.lock()) {
      if (auto s = d->lock_weak_time_source()) {
        return s->now();
      }
    }
    return when_immediately();
  }

  // Posts under this client's id. False, with nothing posted, if the dispatcher is gone, the
  // client is detached or the dispatcher is terminating.
  bool enqueue_to_dispatcher(std::function<void()> function,
                             time_point when = when_immediately()) const {
    if (auto d = weak_dispatcher_.lock()) {
      return d->enqueue(object_id_, std::move(function), when);
    }
    return false;
  }

  void detach_from_dispatcher() const {
    if (auto d = weak_dispatcher_.lock()) {
      d->detach(object_id_);
    }
  }

  // Detaches, then runs `function` once on the dispatcher thread (at once when called there).
  void detach_from_dispatcher(const std::function<void()>& function) const {
    if (auto d = weak_dispatcher_.lock()) {
      d->detach(object_id_, function);
    }
  }

  const std::weak_ptr<dispatcher>& get_weak_dispatcher() const { return weak_dispatcher_; }
  const object_id& get_object_id() const { return object_id_; }

protected:
  std::weak_ptr<dispatcher> weak_dispatcher_;
  object_id object_id_;
};

} // namespace pqrs::dispatcher::extra
