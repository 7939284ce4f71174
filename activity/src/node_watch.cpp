#include "node_watch.hpp"

#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

namespace trevlo::activity {

namespace {

// Events taken per read; a mouse's queue in the kernel holds 64 to a few hundred.
constexpr std::size_t batch_events = 128;
// Reads per look after a rest: enough for any pointer's queue, and bounded should a device keep
// refilling it faster than it is read.
constexpr int max_reads_per_look = 16;

bool is_input(const input_event& e) {
  return e.type == EV_KEY || e.type == EV_REL || e.type == EV_ABS;
}

enum class read_result { input, nothing, gone, failed };

// Reads up to `max_reads` batches; `newest` gets the newest input event's time in seconds.
read_result read_queue(int fd, int max_reads, std::int64_t& newest) {
  std::array<input_event, batch_events> batch;
  bool input = false;
  for (int i = 0; i < max_reads; ++i) {
    const ssize_t n = ::read(fd, batch.data(), sizeof batch);
    if (n < 0 && errno == EINTR) {
      --i;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    if (n < 0) {
      return errno == ENODEV ? read_result::gone : read_result::failed;
    }
    if (n == 0) {
      break;
    }
    const auto count = static_cast<std::size_t>(n) / sizeof(input_event);
    for (std::size_t k = 0; k < count; ++k) {
      if (is_input(batch[k])) {
        input = true;
        newest = std::max<std::int64_t>(newest, batch[k].input_event_sec);
      }
    }
    if (static_cast<std::size_t>(n) < sizeof batch) {
      break;
    }
  }
  if (input) {
    // A timestamp ahead of the clock (the clock was set back) counts as now.
    newest = std::min<std::int64_t>(newest, static_cast<std::int64_t>(std::time(nullptr)));
  }
  return input ? read_result::input : read_result::nothing;
}

}  // namespace

struct node_watch::node {
  node(const asio::any_io_executor& executor, std::string k, int descriptor, identity i)
      : key(std::move(k)), fd(descriptor), id(std::move(i)), timer(executor) {}
  ~node() {
    if (waiting) {
      waiting->release();
    }
    ::close(fd);
  }

  std::string key;
  int fd;
  identity id;
  // Present while the node is armed: the descriptor in the executor's poll set. Released (taken
  // out of the poll set without closing) while it rests.
  std::optional<asio::posix::stream_descriptor> waiting;
  asio::steady_timer timer;
};

node_watch::node_watch(asio::any_io_executor executor, std::chrono::milliseconds pause, publish_function publish)
    : executor_(std::move(executor)), pause_(pause), publish_(std::move(publish)) {}

node_watch::~node_watch() {
  // Every handler still pending finds operation_aborted and returns without touching the watch.
  for (auto& [key, n] : nodes_) {
    n->timer.cancel();
    if (n->waiting) {
      n->waiting->release();
      n->waiting.reset();
    }
  }
}

std::vector<std::string> node_watch::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, n] : nodes_) {
    out.push_back(key);
  }
  return out;
}

void node_watch::add(const std::string& key, int fd, const identity& id) {
  remove(key);
  auto n = std::make_shared<node>(executor_, key, fd, id);
  nodes_.emplace(key, n);
  ++identities_[id].nodes;
  arm(n);
}

void node_watch::remove(const std::string& key) {
  auto it = nodes_.find(key);
  if (it == nodes_.end()) {
    return;
  }
  auto n = it->second;
  nodes_.erase(it);
  n->timer.cancel();
  if (n->waiting) {
    n->waiting->cancel();
  }
  auto used = identities_.find(n->id);
  if (used != identities_.end() && --used->second.nodes == 0) {
    const bool listed = used->second.last_input.has_value();
    identities_.erase(used);
    if (listed) {
      publish();
    }
  }
}

void node_watch::arm(const std::shared_ptr<node>& n) {
  std::error_code ec;
  n->waiting.emplace(executor_);
  n->waiting->assign(n->fd, ec);
  if (ec) {
    // Not watchable now (out of memory for the poll set): try again after a pause.
    n->waiting.reset();
    rest(n);
    return;
  }
  wait(n);
}

void node_watch::wait(const std::shared_ptr<node>& n) {
  n->waiting->async_wait(asio::posix::stream_descriptor::wait_read, [this, n](const std::error_code& ec) {
    if (ec != asio::error::operation_aborted) {
      on_readable(n, ec);
    }
  });
}

void node_watch::on_readable(const std::shared_ptr<node>& n, const std::error_code& ec) {
  if (!current(n)) {
    return;
  }
  std::int64_t newest = 0;
  const auto result = ec ? read_result::failed : read_queue(n->fd, 1, newest);
  if (result == read_result::gone) {
    remove(n->key);
    return;
  }
  if (result == read_result::nothing) {
    wait(n);
    return;
  }
  // Out of the poll set, the descriptor kept open: the kernel queues, nobody wakes.
  n->waiting->release();
  n->waiting.reset();
  if (result == read_result::input) {
    record(n->id, newest);
  }
  rest(n);
}

void node_watch::rest(const std::shared_ptr<node>& n) {
  n->timer.expires_after(pause_);
  n->timer.async_wait([this, n](const std::error_code& ec) {
    if (!ec && current(n)) {
      on_rested(n);
    }
  });
}

void node_watch::on_rested(const std::shared_ptr<node>& n) {
  std::int64_t newest = 0;
  switch (read_queue(n->fd, max_reads_per_look, newest)) {
    case read_result::gone:
      remove(n->key);
      return;
    case read_result::input:
      // Used during the rest: the newest event says when; rest again without waking in between.
      record(n->id, newest);
      rest(n);
      return;
    case read_result::failed:
      rest(n);
      return;
    case read_result::nothing:
      arm(n);
      return;
  }
}

bool node_watch::current(const std::shared_ptr<node>& n) const {
  auto it = nodes_.find(n->key);
  return it != nodes_.end() && it->second == n;
}

void node_watch::record(const identity& id, std::int64_t seconds) {
  auto& used = identities_[id];
  // Another node of the identity may have seen a later input; an earlier time stands only when the
  // clock was set back below the recorded one.
  if (used.last_input && *used.last_input >= seconds && *used.last_input <= std::time(nullptr)) {
    return;
  }
  used.last_input = seconds;
  publish();
}

void node_watch::publish() {
  if (!publish_) {
    return;
  }
  std::vector<std::pair<const identity*, std::int64_t>> listed;
  for (const auto& [id, used] : identities_) {
    if (used.last_input && used.nodes > 0) {
      listed.emplace_back(&id, *used.last_input);
    }
  }
  if (listed.size() > activity_file::max_lines) {
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    listed.resize(activity_file::max_lines);
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  }
  std::vector<activity_file::entry> entries;
  entries.reserve(listed.size());
  for (const auto& [id, seconds] : listed) {
    entries.push_back({seconds, id->hid_id, id->name});
  }
  publish_(entries);
}

}  // namespace trevlo::activity
