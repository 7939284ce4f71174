// The node watch on pipes that carry input_event records, as an event node's descriptor does: the
// first input wakes it once, then the node is out of the poll set until the pause is over, and what
// queued meanwhile is dropped and still tells when the device was last used. The pause is set small.

#include "node_watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <vector>

namespace {

using namespace std::chrono_literals;
using trevlo::activity::identity;
using trevlo::activity::node_watch;
using entries = std::vector<trevlo::activity_file::entry>;

const identity mouse{"0003:00001234:00005678", "Test Mouse"};
const identity other{"0005:0000046D:0000B023", "Other Mouse"};

struct pipe_node {
  pipe_node() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~pipe_node() { ::close(write_end); }

  void send(std::int64_t seconds, std::uint16_t type = EV_REL, std::uint16_t code = REL_X, int value = 1) const {
    input_event e{};
    e.input_event_sec = seconds;
    e.type = type;
    e.code = code;
    e.value = value;
    input_event syn{};
    syn.input_event_sec = seconds;
    syn.type = EV_SYN;
    const input_event pair[2] = {e, syn};
    ASSERT_EQ(::write(write_end, pair, sizeof pair), static_cast<ssize_t>(sizeof pair));
  }

  int read_end = -1;  // owned by the watch once added
  int write_end = -1;
};

class NodeWatch : public ::testing::Test {
protected:
  static constexpr auto pause = 100ms;

  // Runs handlers until one publishes, at most a few seconds.
  entries next_list() {
    const auto before = lists.size();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (lists.size() == before && std::chrono::steady_clock::now() < end) {
      context.run_one_for(end - std::chrono::steady_clock::now());
    }
    EXPECT_GT(lists.size(), before) << "nothing was published";
    return lists.size() > before ? lists.back() : entries{};
  }
  // Runs the one handler that comes next (a readiness or the end of a pause).
  void run_one() { EXPECT_EQ(context.run_one_for(5s), 1u); }

  asio::io_context context;
  std::vector<entries> lists;
  node_watch watch{context.get_executor(), pause, [this](const entries& e) { lists.push_back(e); }};
};

TEST_F(NodeWatch, FirstInputWakesOnceThenTheQueueIsReadAfterThePause) {
  pipe_node node;
  watch.add("/sys/a", node.read_end, mouse);
  EXPECT_EQ(context.poll(), 0u);
  EXPECT_TRUE(lists.empty()) << "nothing is listed before the first input";

  node.send(1000);
  EXPECT_EQ(next_list(), (entries{{1000, mouse.hid_id, mouse.name}}));

  // Resting: a burst of input wakes nothing.
  for (int i = 1; i <= 50; ++i) node.send(1000 + i);
  EXPECT_EQ(context.poll(), 0u) << "the resting node is still in the poll set";
  EXPECT_EQ(lists.size(), 1u);

  // The pause ends: the queue is dropped, its newest input is when the mouse was last used, and the
  // node rests again without having been armed in between.
  EXPECT_EQ(next_list(), (entries{{1050, mouse.hid_id, mouse.name}}));
  node.send(1051);
  EXPECT_EQ(context.poll(), 0u);

  // A pause with input in its queue, then one without: the node is armed again.
  EXPECT_EQ(next_list(), (entries{{1051, mouse.hid_id, mouse.name}}));
  run_one();
  EXPECT_EQ(lists.size(), 3u);
  EXPECT_EQ(context.poll(), 0u);
  node.send(1100);
  EXPECT_EQ(next_list(), (entries{{1100, mouse.hid_id, mouse.name}}));
}

TEST_F(NodeWatch, ReportsWithoutInputDoNotCount) {
  pipe_node node;
  watch.add("/sys/a", node.read_end, mouse);
  node.send(500, EV_MSC, MSC_SCAN, 0x90001);
  run_one();
  EXPECT_TRUE(lists.empty());
  node.send(501, EV_KEY, BTN_LEFT, 1);
  EXPECT_EQ(next_list(), (entries{{501, mouse.hid_id, mouse.name}}));
}

TEST_F(NodeWatch, ATimeAheadOfTheClockCountsAsNow) {
  pipe_node node;
  watch.add("/sys/a", node.read_end, mouse);
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  node.send(before + 100000);
  const auto list = next_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_GE(list[0].last_input, before);
  EXPECT_LE(list[0].last_input, static_cast<std::int64_t>(std::time(nullptr)));
}

TEST_F(NodeWatch, NodesOfOneIdentityShareALineWhileAnyIsPresent) {
  pipe_node a, b, c;
  watch.add("/sys/a", a.read_end, mouse);
  watch.add("/sys/b", b.read_end, mouse);
  watch.add("/sys/c", c.read_end, other);

  b.send(12);
  EXPECT_EQ(next_list(), (entries{{12, mouse.hid_id, mouse.name}}));
  a.send(10);  // earlier than what the identity already has
  run_one();
  EXPECT_EQ(lists.size(), 1u);
  c.send(5);
  // Ordered by identity, whatever the times.
  EXPECT_EQ(next_list(), (entries{{12, mouse.hid_id, mouse.name}, {5, other.hid_id, other.name}}));

  watch.remove("/sys/b");
  EXPECT_EQ(lists.size(), 2u) << "the mouse is still there through its other node";
  watch.remove("/sys/a");
  EXPECT_EQ(lists.back(), (entries{{5, other.hid_id, other.name}}));
  watch.remove("/sys/never-added");
  EXPECT_EQ(lists.size(), 3u);
}

TEST_F(NodeWatch, TheListKeepsTheMostRecentlyUsed) {
  std::vector<std::unique_ptr<pipe_node>> nodes;
  const std::size_t count = trevlo::activity_file::max_lines + 1;
  for (std::size_t i = 0; i < count; ++i) {
    nodes.push_back(std::make_unique<pipe_node>());
    char name[16];
    std::snprintf(name, sizeof name, "M%02zu", i);
    watch.add("/sys/" + std::to_string(i), nodes.back()->read_end, identity{mouse.hid_id, name});
    nodes.back()->send(static_cast<std::int64_t>(100 + (i + 1) % count));  // M32 is the oldest, at 100
  }
  while (lists.size() < count) next_list();
  const entries& last = lists.back();
  ASSERT_EQ(last.size(), trevlo::activity_file::max_lines);
  EXPECT_EQ(last.front().name, "M00");
  EXPECT_EQ(last.back().name, "M31");
}

}  // namespace
