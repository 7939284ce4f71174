/*
 * Tests the dispatcher's worker against a manual clock. It covers the order in which queued
 * functions run, refusal of work for unattached, detached or terminated ids, and how detach drops
 * queued work and waits for or hands off to the running function. It also covers the time source.
 * Each fixture test attaches two ids, one of them for a blocker that holds the worker so later
 * posts pile up in the queue together. Results go to a recorder and are compared as a joined
 * string, and every wait is bounded by the hang guard, so a hang fails the test.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace trevlo_test;
using pqrs::dispatcher::dispatcher;
using pqrs::dispatcher::duration;
using pqrs::dispatcher::object_id;
using pqrs::dispatcher::time_point;
using pqrs::dispatcher::when_head;
using pqrs::dispatcher::when_immediately;

// Starting reading of the manual clock; timed posts are offsets from it, so T - 5ms is already
// overdue while T + 30ms waits until the clock is set forward.
constexpr time_point T{duration(1'700'000'000'000)};

class dispatcher_test : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(d->attach(id)); }
  void TearDown() override {
    // Some tests reset d to check what the dispatcher releases, so teardown must not dereference
    // it; tests that already terminated get a second call, which returns at once.
    if (d) {
      d->terminate();
    }
  }

  // Occupies the worker until the returned latch is opened, so that work posted meanwhile is queued
  // together.
  std::shared_ptr<latch> block_worker() {
    // release is shared by caller and blocker; started tells the caller the blocker is running, so
    // every later post lands in the queue instead of racing the worker.
    auto release = std::make_shared<latch>();
    auto started = std::make_shared<latch>();
    EXPECT_TRUE(d->enqueue(
        blocker_id,
        [release, started] {
          started->open();
          release->wait();
        },
        when_immediately()));
    // Without this wait, the posts that follow could be picked up one by one as they arrive, so
    // they would not be ordered together.
    EXPECT_TRUE(started->wait());
    return release;
  }

  // Outlives the dispatcher's worker, which may still be inside add() when a test body ends.
  recorder r;
  std::shared_ptr<manual_time_source> clock = std::make_shared<manual_time_source>(T);
  std::shared_ptr<dispatcher> d = std::make_shared<dispatcher>(clock);
  object_id id;
  object_id blocker_id;

private:
  // Members initialize in declaration order, so this runs after d is built and blocker_id is
  // attached before SetUp attaches id.
  bool blocker_attached_ = d->attach(blocker_id);
};

// --- queue order -----------------------------------------------------------------------------

enum class at { head, immediately, clock, below_immediately };

struct post {
  at kind;
  int64_t offset_ms; // relative to the clock, for at::clock
  const char* name;
};

// Posts made while the worker is held, and the recorded names joined in the order they are
// expected to run.
struct order_case {
  const char* title;
  std::vector<post> posts;
  const char* expected;
};

class dispatcher_order_test : public dispatcher_test, public testing::WithParamInterface<order_case> {};

TEST_P(dispatcher_order_test, runs_in_queue_order) {
  const auto& c = GetParam();

  auto release = block_worker();
  for (const auto& p : c.posts) {
    // below_immediately takes the offset as an absolute count, so -5 gives time_point(-5ms); clock
    // offsets are added to T, so -10 gives T - 10ms.
    time_point when = p.kind == at::head                ? when_head()
                      : p.kind == at::immediately       ? when_immediately()
                      : p.kind == at::below_immediately ? time_point(duration(p.offset_ms))
                                                        : T + duration(p.offset_ms);
    ASSERT_TRUE(d->enqueue(id, [this, name = std::string(p.name)] { r.add(name); }, when));
  }
  release->open();

  ASSERT_TRUE(r.wait_for_count(c.posts.size()));
  EXPECT_EQ(r.joined(), c.expected) << c.title;
}

// Worked orders: in "bcda", due times T-1, T-10, T-5, T-5 run earliest first, with c before d
// because equal times keep posting order. In "ebdgcfa", heads e, b (last posted first) run before
// immediates d, g, then clock -1 entries c, f, then clock 0 a. In "cdba", head c comes before -7 d
// and -5 b, which come before immediate a. Test names use the index because titles contain spaces.
INSTANTIATE_TEST_SUITE_P(
    cases, dispatcher_order_test,
    testing::Values(
        order_case{"equal due times keep posting order",
                   {{at::clock, -5, "a"}, {at::clock, -5, "b"}, {at::clock, -5, "c"}},
                   "abc"},
        order_case{"a past due time goes between earlier and later ones",
                   {{at::clock, -1, "a"}, {at::clock, -10, "b"}, {at::clock, -5, "c"}, {at::clock, -5, "d"}},
                   "bcda"},
        order_case{"immediate entries precede overdue clock times",
                   {{at::clock, -100000, "a"}, {at::immediately, 0, "b"}, {at::immediately, 0, "c"}},
                   "bca"},
        order_case{"head entries: last posted first",
                   {{at::immediately, 0, "a"}, {at::head, 0, "b"}, {at::head, 0, "c"}},
                   "cba"},
        order_case{"mixed",
                   {{at::clock, 0, "a"},
                    {at::head, 0, "b"},
                    {at::clock, -1, "c"},
                    {at::immediately, 0, "d"},
                    {at::head, 0, "e"},
                    {at::clock, -1, "f"},
                    {at::immediately, 0, "g"}},
                   "ebdgcfa"},
        order_case{"negative due times sort between head and immediate entries",
                   {{at::immediately, 0, "a"}, {at::below_immediately, -5, "b"}, {at::head, 0, "c"}, {at::below_immediately, -7, "d"}},
                   "cdba"}),
    [](const testing::TestParamInfo<order_case>& info) { return "case" + std::to_string(info.index); });

TEST_F(dispatcher_test, future_entry_waits_for_its_time_and_an_earlier_one_is_not_held_up) {
  ASSERT_TRUE(d->enqueue(id, [this] { r.add("now"); }, when_immediately()));
  ASSERT_TRUE(r.wait_for_count(1));

  // The worker goes to sleep until "far" is due (it reads the clock to compute for how long).
  auto reads = clock->reads();
  ASSERT_TRUE(d->enqueue(id, [this] { r.add("far"); }, T + 100s));
  // A new clock read shows the worker has seen "far" and computed its sleep, so "near" arrives
  // during that sleep.
  ASSERT_TRUE(clock->wait_for_reads_above(reads));

  // "near" comes first now. The worker looks at it (reading the clock) while it is not yet due;
  // once the clock reaches it, it must run without waiting for "far".
  reads = clock->reads();
  ASSERT_TRUE(d->enqueue(id, [this] { r.add("near"); }, T + 30ms));
  ASSERT_TRUE(clock->wait_for_reads_above(reads));
  // The clock now sits exactly at "near" and 100s short of "far", so a second event can only be
  // "near".
  clock->set(T + 30ms);
  ASSERT_TRUE(r.wait_for_count(2));
  EXPECT_EQ(r.joined(), "nownear");
}

// --- refused work ----------------------------------------------------------------------------

TEST_F(dispatcher_test, enqueue_for_unattached_id_is_refused_and_drops_the_function) {
  object_id stranger;
  // The token's use count shows whether the dispatcher still holds a refused function; 1 means
  // only the test does.
  auto token = std::make_shared<int>(0);

  EXPECT_FALSE(d->attached(stranger));
  EXPECT_FALSE(d->enqueue(stranger, [token] { ++*token; }, when_immediately()));
  EXPECT_EQ(token.use_count(), 1);

  // Detached ids are refused too.
  ASSERT_TRUE(d->detach(id));
  EXPECT_FALSE(d->enqueue(id, [token] { ++*token; }, when_immediately()));
  EXPECT_EQ(token.use_count(), 1);

  // Work posted later under another id runs, and the refused functions never did.
  latch done;
  // A round trip through the worker on blocker_id means anything queued earlier would have run, so
  // the zero below shows the refused functions never did.
  ASSERT_TRUE(d->enqueue(blocker_id, [&] { done.open(); }, when_immediately()));
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(*token, 0);

  // Attaching again accepts work again.
  ASSERT_TRUE(d->attach(id));
  latch again;
  ASSERT_TRUE(d->enqueue(id, [&] { again.open(); }, when_immediately()));
  ASSERT_TRUE(again.wait());
}

TEST_F(dispatcher_test, terminate_runs_no_queued_entry_refuses_new_work_and_is_idempotent) {
  auto token = std::make_shared<int>(0);
  auto release = block_worker();
  ASSERT_TRUE(d->enqueue(id, [token] { ++*token; }, when_immediately()));
  ASSERT_TRUE(d->enqueue(id, [token] { ++*token; }, when_head()));

  // Called from another thread, which leaves this thread free to open release; it is joined only
  // after that.
  std::thread terminator([&] { d->terminate(); });

  // attach is refused as soon as terminate() has begun.
  object_id probe;
  // Loops until attach fails, which marks that terminate has begun; each successful probe attach
  // is undone at once.
  while (d->attach(probe)) {
    d->detach(probe);
    std::this_thread::yield();
  }
  // Released only now, so both queued entries were still pending when terminate began and must be
  // skipped rather than run.
  release->open();
  terminator.join();

  EXPECT_FALSE(d->enqueue(id, [token] { ++*token; }, when_immediately()));
  EXPECT_FALSE(d->attach(probe));
  d->terminate(); // second call returns at once

  EXPECT_EQ(*token, 0);
  EXPECT_EQ(token.use_count(), 3); // two queued entries, released only with the dispatcher
  d.reset();
  EXPECT_EQ(token.use_count(), 1);
}

// --- detach ----------------------------------------------------------------------------------

TEST_F(dispatcher_test, detach_of_unattached_id_returns_false_and_calls_nothing) {
  object_id stranger;
  bool called = false;
  EXPECT_FALSE(d->detach(stranger));
  d->detach(stranger, [&] { called = true; });
  EXPECT_FALSE(called);
}

TEST_F(dispatcher_test, detach_drops_queued_work_and_keeps_the_order_of_the_rest) {
  object_id other;
  ASSERT_TRUE(d->attach(other));
  auto token = std::make_shared<int>(0);

  // Five posts, two of them under id, are queued while the worker is held. Detaching id removes x
  // and y and leaves 3 (head), 1 (immediate) and 2 (T - 1s), which run in that order as "312".
  auto release = block_worker();
  ASSERT_TRUE(d->enqueue(other, [&] { r.add("1"); }, when_immediately()));
  ASSERT_TRUE(d->enqueue(id, [this, token] { r.add("x"); }, when_immediately()));
  ASSERT_TRUE(d->enqueue(other, [&] { r.add("2"); }, T - 1s));
  ASSERT_TRUE(d->enqueue(id, [this, token] { r.add("y"); }, T - 2s));
  ASSERT_TRUE(d->enqueue(other, [&] { r.add("3"); }, when_head()));

  EXPECT_TRUE(d->detach(id));
  EXPECT_FALSE(d->attached(id));
  EXPECT_EQ(token.use_count(), 1); // dropped work is released at once
  release->open();

  ASSERT_TRUE(r.wait_for_count(3));
  EXPECT_EQ(r.joined(), "312");
}

TEST_F(dispatcher_test, detach_keeps_the_order_of_many_remaining_entries) {
  object_id other;
  ASSERT_TRUE(d->attach(other));
  std::vector<int> ran;

  auto release = block_worker();
  // Even i go to id and odd i to other, so after the detach the 50 entries left must still run as
  // 1, 3, ..., 99.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(d->enqueue(i % 2 ? other : id, [&ran, i] { ran.push_back(i); }, when_immediately()));
  }
  ASSERT_TRUE(d->detach(id));
  // Posted after the detach under other, so once it has run every earlier entry has too, and ran
  // can be read after the recorder wait.
  ASSERT_TRUE(d->enqueue(other, [this] { r.add("done"); }, when_immediately()));
  release->open();
  ASSERT_TRUE(r.wait_for_count(1));

  std::vector<int> expected;
  for (int i = 1; i < 100; i += 2) {
    expected.push_back(i);
  }
  EXPECT_EQ(ran, expected);
}

TEST_F(dispatcher_test, detach_after_some_timed_entries_ran_drops_exactly_the_rest) {
  object_id other;
  ASSERT_TRUE(d->attach(other));

  // Due times T+1 to T+5 ms are posted out of order; setting the clock to T+2 lets just 1 and 2
  // run, in due order.
  for (int i : {3, 1, 5, 2, 4}) {
    ASSERT_TRUE(d->enqueue(id, [this, i] { r.add(std::to_string(i)); }, T + duration(i)));
  }
  ASSERT_TRUE(d->enqueue(other, [this] { r.add("o"); }, T + duration(6)));

  clock->set(T + duration(2));
  ASSERT_TRUE(r.wait_for_count(2));
  // The detach must drop exactly 3, 4 and 5, while other's entry at T+6 still runs once the clock
  // passes it, giving "12o".
  ASSERT_TRUE(d->detach(id));
  clock->set(T + duration(10));
  ASSERT_TRUE(r.wait_for_count(3));
  EXPECT_EQ(r.joined(), "12o");
}

TEST_F(dispatcher_test, detach_from_another_thread_waits_for_the_running_function) {
  latch started;
  std::atomic<bool> finished = false;

  ASSERT_TRUE(d->enqueue(
      id,
      [&] {
        started.open();
        // Keep running until the detach has begun, then take a little longer.
        while (d->attached(id)) {
          std::this_thread::yield();
        }
        for (int i = 0; i < 1000; ++i) {
          std::this_thread::yield();
        }
        finished = true;
      },
      when_immediately()));

  ASSERT_TRUE(started.wait());
  bool finished_when_detach_returned = false;
  std::thread detacher([&] {
    EXPECT_TRUE(d->detach(id));
    finished_when_detach_returned = finished.load();
  });
  detacher.join();
  EXPECT_TRUE(finished_when_detach_returned);
}

TEST_F(dispatcher_test, detach_with_function_on_the_worker_calls_it_at_once_and_drops_the_rest) {

  auto release = block_worker();
  ASSERT_TRUE(d->enqueue(
      id,
      [&] {
        r.add("a");
        // Detaching from a running function of the same id calls the given function before the
        // call returns and drops the queued "b", so the order is a, f, r, then s from blocker_id.
        d->detach(id, [&] { r.add("f"); });
        r.add("r");
      },
      when_immediately()));
  ASSERT_TRUE(d->enqueue(id, [&] { r.add("b"); }, when_immediately()));
  ASSERT_TRUE(d->enqueue(blocker_id, [&] { r.add("s"); }, when_immediately()));
  release->open();

  ASSERT_TRUE(r.wait_for_count(4));
  EXPECT_EQ(r.joined(), "afrs");
}

TEST_F(dispatcher_test, detach_with_function_from_another_thread_runs_it_on_the_worker_after_the_running_one) {
  latch started;
  latch release;
  std::thread::id worker;
  std::thread::id function_thread;

  ASSERT_TRUE(d->enqueue(
      id,
      [&] {
        worker = std::this_thread::get_id();
        started.open();
        release.wait();
        r.add("running");
      },
      when_immediately()));
  ASSERT_TRUE(d->enqueue(id, [&] { r.add("dropped"); }, when_immediately()));
  ASSERT_TRUE(started.wait());

  std::thread detacher([&] {
    d->detach(id, [&] {
      function_thread = std::this_thread::get_id();
      r.add("function");
    });
    r.add("returned");
  });

  // The detach waits for the running function before its own function can run.
  while (d->attached(id)) {
    std::this_thread::yield();
  }
  // Released only after id reads as detached, so the detach is in progress while "running" is
  // still blocked.
  release.open();
  detacher.join();

  // "later" is posted after detach returned; the expected order puts "function" before "returned",
  // so detach waits for its function to run on the worker.
  ASSERT_TRUE(d->enqueue(blocker_id, [&] { r.add("later"); }, when_immediately()));
  ASSERT_TRUE(r.wait_for_count(4));
  EXPECT_EQ(r.events(), (std::vector<std::string>{"running", "function", "returned", "later"}));
  EXPECT_EQ(function_thread, worker);
}

TEST_F(dispatcher_test, detach_with_function_racing_terminate_returns_without_calling_it) {
  std::atomic<int> calls = 0;
  auto release = block_worker();

  std::thread detacher([&] { d->detach(id, [&] { ++calls; }); });
  // Waits until the detach has begun before starting terminate, so the two race over the pending
  // function.
  while (d->attached(id)) {
    std::this_thread::yield();
  }
  std::thread terminator([&] { d->terminate(); });

  object_id probe;
  while (d->attach(probe)) {
    d->detach(probe);
    std::this_thread::yield();
  }
  release->open();
  terminator.join();
  detacher.join();
  EXPECT_EQ(calls, 0);
}

// --- time source -----------------------------------------------------------------------------

TEST(dispatcher_time_source, hardware_time_source_reads_the_system_clock_in_milliseconds) {
  pqrs::dispatcher::hardware_time_source s;
  // Truncated to milliseconds like the source, so a reading in the same millisecond does not
  // compare as earlier.
  auto before = std::chrono::time_point_cast<duration>(std::chrono::system_clock::now());
  auto now = s.now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(dispatcher_time_source, dead_time_source_runs_head_and_immediate_work_only) {
  auto s = std::make_shared<manual_time_source>(T);
  auto d = std::make_shared<dispatcher>(s);
  object_id id;
  ASSERT_TRUE(d->attach(id));
  // The dispatcher holds its source only weakly: after the test drops its pointer, the lock yields
  // null.
  EXPECT_EQ(d->lock_weak_time_source(), s);

  s.reset();
  EXPECT_EQ(d->lock_weak_time_source(), nullptr);

  std::atomic<bool> timed_ran = false;
  recorder r;
  latch started;
  latch release;
  ASSERT_TRUE(d->enqueue(id, [&] { started.open(); release.wait(); }, when_immediately()));
  ASSERT_TRUE(started.wait());
  // Due times just above the immediate point never come due without a clock.
  ASSERT_TRUE(d->enqueue(id, [&] { timed_ran = true; }, time_point(duration(2))));
  ASSERT_TRUE(d->enqueue(id, [&] { r.add("i"); }, when_immediately()));
  ASSERT_TRUE(d->enqueue(id, [&] { r.add("h"); }, when_head()));
  release.open();
  ASSERT_TRUE(r.wait_for_count(2));
  // Head runs before immediate, and the entry due at 2 never runs without a clock; terminate then
  // discards it, as timed_ran confirms.
  EXPECT_EQ(r.joined(), "hi");

  d->terminate();
  EXPECT_FALSE(timed_ran);
}

// --- programming errors ----------------------------------------------------------------------

TEST(dispatcher_DeathTest, terminate_on_the_worker_thread_aborts) {
  // The threadsafe style re-runs the test binary in the child, so a dispatcher with its worker
  // thread can be built inside the death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // terminate from a function on the worker must abort with this message; the never latch keeps
  // the child waiting until the abort.
  EXPECT_DEATH(
      {
        auto s = std::make_shared<pqrs::dispatcher::hardware_time_source>();
        auto d = std::make_shared<dispatcher>(s);
        object_id id;
        d->attach(id);
        latch never;
        d->enqueue(id, [&] { d->terminate(); }, when_immediately());
        never.wait();
      },
      "terminate\\(\\) called on the worker thread");
}

} // namespace
