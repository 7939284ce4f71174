#pragma once

// Watches pointer event nodes for input without waking for every event.
//
// A node is armed when it is added: its descriptor waits in the executor's poll set. Its first
// input event wakes the watch once: the node's identity is recorded as used at that event's time
// (the kernel's timestamp, whole seconds), and the node leaves the poll set. The descriptor stays
// open, so the kernel keeps queueing the node's events (its queue keeps the newest when it runs
// over) without waking anybody. After `pause` the watch looks again: it reads what queued and drops
// it, in a bounded number of reads; if anything was input, the identity is recorded as used at the
// newest event's time and the node rests for another pause; if nothing was, the node is armed
// again. A mouse moving without a break therefore costs one wake-up per pause whatever its report
// rate, and a mouse at rest costs none: while every node is armed, no timer runs.
//
// The time recorded is never later than the input it stands for, and at most one second (the
// rounding) earlier. Events that carry no input (synchronisation and miscellaneous reports) do not
// count.
//
// Nodes are keyed by a text of the caller's (the sysfs path); several nodes may share one identity
// (the interfaces of one device, two units of one model): the identity's time is the newest of
// theirs, and it is published while at least one of its nodes is present. After every change the
// list is handed to `publish`: every present identity with a recorded time, at most
// activity_file::max_lines of them (the most recently used), ordered by identity.
//
// Threads: every member is called on the executor's thread, and `publish` is called there.
// Failure: a node whose read fails with ENODEV is dropped as if removed; any other read failure
// leaves it resting for a pause and then armed again.

#include "node_choice.hpp"

#include <trevlo/activity_file.hpp>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevlo::activity {

class node_watch {
public:
  using publish_function = std::function<void(const std::vector<activity_file::entry>&)>;

  // The rest after a node's input: short enough that a use during it is seen long before the
  // shortest "in use" time the application offers (one minute) could run out.
  static constexpr std::chrono::milliseconds default_pause{20000};

  node_watch(asio::any_io_executor executor, std::chrono::milliseconds pause, publish_function publish);
  ~node_watch();

  node_watch(const node_watch&) = delete;
  node_watch& operator=(const node_watch&) = delete;

  // Takes ownership of `fd`, a non-blocking descriptor that yields struct input_event records. A key
  // already present is replaced.
  void add(const std::string& key, int fd, const identity& id);
  void remove(const std::string& key);
  bool contains(const std::string& key) const { return nodes_.count(key) != 0; }
  std::vector<std::string> keys() const;

private:
  struct node;
  struct used {
    std::optional<std::int64_t> last_input;
    int nodes = 0;
  };

  bool current(const std::shared_ptr<node>& n) const;
  void arm(const std::shared_ptr<node>& n);
  void wait(const std::shared_ptr<node>& n);
  void on_readable(const std::shared_ptr<node>& n, const std::error_code& ec);
  void rest(const std::shared_ptr<node>& n);
  void on_rested(const std::shared_ptr<node>& n);
  void record(const identity& id, std::int64_t seconds);
  void publish();

  asio::any_io_executor executor_;
  std::chrono::milliseconds pause_;
  publish_function publish_;
  std::map<std::string, std::shared_ptr<node>> nodes_;
  std::map<identity, used> identities_;
};

}  // namespace trevlo::activity
