#pragma once

// pqrs::dispatcher::object_id: the identity under which an object posts work.
// Values come from one process-wide allocator; two live ids never share a value.

#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace pqrs::dispatcher {

class object_id final {
public:
  // Process-wide allocator of object id values. Each member is created on first use and is
  // never destroyed, so ids may be created and destroyed at any time until the process exits.
  class manager final {
  public:
    manager() = delete;

    static std::mutex& mutex() {
      static auto* m = new std::mutex();
      return *m;
    }

    static std::unordered_set<uint64_t>& set() {
      static auto* s = new std::unordered_set<uint64_t>();
      return *s;
    }

    static uint64_t& last_value() {
      static auto* v = new uint64_t(0);
      return *v;
    }

    static uint64_t make() {
      std::lock_guard<std::mutex> lock(mutex());

      auto& values = set();
      if (values.size() >= std::numeric_limits<uint64_t>::max()) {
        throw std::runtime_error("pqrs::dispatcher::object_id::manager::make_new_object_id fails to allocate new object_id.");
      }

      auto& last = last_value();
      do {
        ++last; // wraps at 2^64
      } while (values.contains(last));

      values.insert(last);
      return last;
    }

    static void erase(uint64_t value) {
      std::lock_guard<std::mutex> lock(mutex());
      set().erase(value);
    }
  };

  object_id() : value_(manager::make()) {}

  ~object_id() { manager::erase(value_); }

  // Owned by exactly one holder and passed by reference.
  object_id(const object_id&) = delete;
  object_id& operator=(const object_id&) = delete;

  uint64_t get() const { return value_; }

private:
  const uint64_t value_;
};

} // namespace pqrs::dispatcher
