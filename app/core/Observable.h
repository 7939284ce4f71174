#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Observable values for the application's main thread.
//
// A write notifies before it stores: first the owner's object-wide `objectWillChange`, then every
// subscriber of the property with the new value, synchronously, in subscription order; only then
// does the value become the stored one. Subscribers that need the stored value defer their work
// (the application posts it to the main queue). Nothing here locks: all use is on one thread.

// Keeps a subscription alive; cancelling or destroying it ends the subscription.
class Cancellable {
 public:
  Cancellable() = default;
  explicit Cancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Cancellable(Cancellable&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Cancellable& operator=(Cancellable&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;
  ~Cancellable() { cancel(); }

  void cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }

 private:
  std::function<void()> cancel_;
};

// A list of subscribers called synchronously by `send`. A subscriber may subscribe or cancel
// during a delivery: the delivery runs over a snapshot and skips entries cancelled meanwhile.
template <class... Args>
class Subject {
 public:
  using Handler = std::function<void(const Args&...)>;

  Subject() = default;
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  [[nodiscard]] Cancellable subscribe(Handler handler) {
    auto entry = std::make_shared<Entry>(Entry{std::move(handler), true});
    entries_->push_back(entry);
    std::weak_ptr<std::vector<std::shared_ptr<Entry>>> weakEntries = entries_;
    std::weak_ptr<Entry> weakEntry = entry;
    return Cancellable([weakEntries, weakEntry] {
      auto e = weakEntry.lock();
      if (!e) return;
      e->active = false;
      if (auto list = weakEntries.lock()) {
        list->erase(std::remove(list->begin(), list->end(), e), list->end());
      }
    });
  }

  void send(const Args&... args) const {
    const auto snapshot = *entries_;
    for (const auto& e : snapshot) {
      if (e->active) e->handler(args...);
    }
  }

 private:
  struct Entry {
    Handler handler;
    bool active;
  };
  std::shared_ptr<std::vector<std::shared_ptr<Entry>>> entries_ =
      std::make_shared<std::vector<std::shared_ptr<Entry>>>();
};

using ObjectWillChange = Subject<>;

// One observable property of an object whose object-wide notification is `owner`.
template <class T>
class Published {
 public:
  Published(ObjectWillChange& owner, T initial) : owner_(owner), value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }  // NOLINT: reads like a plain field

  // Every write notifies, also of a value equal to the stored one.
  void set(T newValue) {
    owner_.send();
    subject_.send(newValue);
    value_ = std::move(newValue);
  }
  Published& operator=(T newValue) {
    set(std::move(newValue));
    return *this;
  }

  // Delivers the current value at once, then every new value before it is stored.
  [[nodiscard]] Cancellable subscribe(std::function<void(const T&)> handler) {
    handler(value_);
    return subject_.subscribe(std::move(handler));
  }
  // The same without the delivery at subscription.
  [[nodiscard]] Cancellable subscribeChanges(std::function<void(const T&)> handler) {
    return subject_.subscribe(std::move(handler));
  }

 private:
  ObjectWillChange& owner_;
  Subject<T> subject_;
  T value_;
};
