/*
 * Tests the helpers over the dispatcher. dispatcher_client posts under its own id and must detach
 * before it is destroyed, timer belongs to such a client, and shared_dispatcher is process-wide.
 * Most tests use a manual clock, so timer ticks come only when the test moves it. Tests that need
 * real ticks use the hardware source and a probe client: when its timed post runs, any earlier-due
 * work must have run first. The death tests check that destroying an attached client, or a timer
 * whose owner is attached, aborts.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace trevlo_test;
using pqrs::dispatcher::dispatcher;
using pqrs::dispatcher::duration;
using pqrs::dispatcher::time_point;
using pqrs::dispatcher::when_immediately;
using pqrs::dispatcher::extra::dispatcher_client;
using pqrs::dispatcher::extra::shared_dispatcher;
using pqrs::dispatcher::extra::timer;

// Starting reading of the manual clock; a client's when_now() returns it until the clock is moved.
constexpr time_point T{duration(1'700'000'000'000)};

// A client as the helper's objects are written: it owns a timer and detaches in its destructor.
class test_client final : public dispatcher_client {
public:
  // t is built after the base, so the client is complete enough for the timer to bind to it.
  explicit test_client(std::weak_ptr<dispatcher> d) : dispatcher_client(std::move(d)), t(*this) {}

  ~test_client() override {
    // Stopping the timer is passed to detach; the tests show it runs at once when the destructor
    // itself runs on the worker.
    detach_from_dispatcher([this] { t.stop(); });
  }

  timer t;
};

class dispatcher_client_test : public testing::Test {
protected:
  void TearDown() override { d->terminate(); }

  // Runs `function` on the worker through `c` and waits for it.
  static void run_on_worker(const dispatcher_client& c, std::function<void()> function,
                            time_point when = when_immediately()) {
    latch done;
    // The latch lives in this frame, and the wait below keeps the frame alive until the posted
    // function has opened it.
    ASSERT_TRUE(c.enqueue_to_dispatcher(
        [&] {
          function();
          done.open();
        },
        when));
    // ASSERT in a void helper returns only from the helper, so the caller goes on after a failed
    // post or wait.
    ASSERT_TRUE(done.wait());
  }

  recorder r;
  // Tests move this clock with set() and may drop it to see how a client behaves without a time
  // source.
  std::shared_ptr<manual_time_source> clock = std::make_shared<manual_time_source>(T);
  std::shared_ptr<dispatcher> d = std::make_shared<dispatcher>(clock);
};

// --- dispatcher client -----------------------------------------------------------------------

TEST_F(dispatcher_client_test, client_posts_under_its_own_id_until_it_detaches) {
  test_client c(d);
  EXPECT_TRUE(c.attached());
  // when_now reads the dispatcher's clock, still at T here.
  EXPECT_EQ(c.when_now(), T);

  run_on_worker(c, [&] { r.add("a"); });
  EXPECT_EQ(r.joined(), "a");

  c.detach_from_dispatcher();
  EXPECT_FALSE(c.attached());
  EXPECT_FALSE(c.enqueue_to_dispatcher([&] { r.add("b"); }));
}

TEST_F(dispatcher_client_test, client_created_on_a_terminated_dispatcher_is_never_attached) {
  // Terminated before the client is built, so its constructor cannot attach.
  d->terminate();
  std::atomic<int> calls = 0;
  {
    test_client c(d);
    EXPECT_FALSE(c.attached());
    EXPECT_FALSE(c.enqueue_to_dispatcher([&] { ++calls; }));
    // Timer start and detach with a function do nothing here either, so calls stays 0.
    c.t.start([&] { ++calls; }, std::chrono::milliseconds(1));
    c.detach_from_dispatcher([&] { ++calls; });
  } // the destructor does not abort
  EXPECT_EQ(calls, 0);
}

TEST_F(dispatcher_client_test, client_whose_dispatcher_is_gone_does_nothing) {
  auto c = std::make_unique<test_client>(d);
  d->terminate();
  // Replacing d drops the last reference to the old dispatcher, leaving the client with an expired
  // weak pointer; TearDown terminates the new one.
  d = std::make_shared<dispatcher>(clock); // the old one is released

  std::atomic<int> calls = 0;
  EXPECT_FALSE(c->attached());
  // With no dispatcher to ask, when_now falls back to when_immediately.
  EXPECT_EQ(c->when_now(), when_immediately());
  EXPECT_FALSE(c->enqueue_to_dispatcher([&] { ++calls; }));
  c->detach_from_dispatcher();
  c->detach_from_dispatcher([&] { ++calls; });
  c.reset();
  EXPECT_EQ(calls, 0);
}

TEST_F(dispatcher_client_test, when_now_is_the_immediate_time_point_once_the_clock_is_gone) {
  test_client c(d);
  EXPECT_EQ(c.when_now(), T);
  // Dropping the test's reference releases the clock, since the dispatcher holds it only weakly.
  clock.reset();
  EXPECT_EQ(c.when_now(), when_immediately());
}

TEST_F(dispatcher_client_test, client_destroyed_on_the_worker_detaches_without_waiting_for_itself) {
  auto c = std::make_shared<test_client>(d);
  auto helper = std::make_unique<test_client>(d);

  // The first tick comes at once on start, so one event arrives without moving the clock.
  c->t.start([&] { r.add("tick"); }, std::chrono::milliseconds(1000));
  ASSERT_TRUE(r.wait_for_count(1));

  // The worker drops the last reference: the destructor's detach runs its function at once there.
  run_on_worker(*helper, [c = std::move(c)]() mutable { c.reset(); });
  // The clock never moved, so no tick after the first could have come due before the timer was
  // stopped.
  EXPECT_EQ(r.size(), 1u);
}

// --- timer -----------------------------------------------------------------------------------

TEST_F(dispatcher_client_test, timer_calls_at_once_then_once_per_interval_of_the_clock) {
  test_client c(d);
  test_client probe(d);

  c.t.start([&] { r.add("t"); }, std::chrono::milliseconds(1000));
  ASSERT_TRUE(r.wait_for_count(1));

  // Not before the interval has passed on the dispatcher's clock.
  clock->set(T + std::chrono::milliseconds(999));
  // Runs once the clock reaches T+999ms; "tp" shows no second tick was due by then.
  run_on_worker(probe, [&] { r.add("p"); }, T + std::chrono::milliseconds(999));
  EXPECT_EQ(r.joined(), "tp");

  // At T+1000ms the second tick comes due, and at T+2000ms the third, giving "tptt".
  clock->set(T + std::chrono::milliseconds(1000));
  ASSERT_TRUE(r.wait_for_count(3));
  clock->set(T + std::chrono::milliseconds(2000));
  ASSERT_TRUE(r.wait_for_count(4));
  EXPECT_EQ(r.joined(), "tptt");
}

TEST(dispatcher_timer, start_and_stop_from_another_thread_void_the_earlier_chains) {
  auto s = std::make_shared<pqrs::dispatcher::hardware_time_source>();
  auto d = std::make_shared<dispatcher>(s);
  {
    test_client c(d);
    test_client probe(d);

    std::atomic<int> stale_calls = 0;
    std::atomic<int> final_calls = 0;
    std::atomic<int> stale_at_final = -1;
    latch final_called;

    std::thread other([&] {
      for (int i = 0; i < 50; ++i) {
        // Each round starts a chain, stops it and starts another; every chain but the last must be
        // voided, even with ticks already due.
        c.t.start([&] { ++stale_calls; }, std::chrono::milliseconds(1));
        c.t.stop();
        c.t.start([&] { ++stale_calls; }, std::chrono::milliseconds(1));
        if (i % 10 == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2)); // let some ticks come due
        }
      }
      // The hour interval means this chain ticks once here; stale_at_final records the stale count
      // at that first tick.
      c.t.start(
          [&] {
            if (final_calls++ == 0) {
              stale_at_final = stale_calls.load();
              final_called.open();
            }
          },
          std::chrono::hours(1));
    });
    other.join();
    ASSERT_TRUE(final_called.wait());

    // Any tick of an earlier chain would be due long before this probe, and would have run first.
    latch probed;
    ASSERT_TRUE(probe.enqueue_to_dispatcher([&] { probed.open(); }, probe.when_now() + std::chrono::milliseconds(20)));
    ASSERT_TRUE(probed.wait());
    // No stale tick ran after the final chain's first tick, and that chain ticked just once.
    EXPECT_EQ(stale_calls.load(), stale_at_final.load());
    EXPECT_EQ(final_calls.load(), 1);
  }
  d->terminate();
}

TEST(dispatcher_timer, stops_when_its_owner_detaches) {
  auto s = std::make_shared<pqrs::dispatcher::hardware_time_source>();
  auto d = std::make_shared<dispatcher>(s);
  std::atomic<int> calls = 0;
  {
    test_client probe(d);
    {
      test_client c(d);
      c.t.start([&] { ++calls; }, std::chrono::milliseconds(1));
      // At least three ticks show the timer is live when c is destroyed.
      while (calls < 3) {
        std::this_thread::yield();
      }
    }
    // Taken after c's destructor detached it; no tick may follow.
    int after_detach = calls;
    latch probed;
    ASSERT_TRUE(probe.enqueue_to_dispatcher([&] { probed.open(); }, probe.when_now() + std::chrono::milliseconds(20)));
    ASSERT_TRUE(probed.wait());
    EXPECT_EQ(calls.load(), after_detach);
  }
  d->terminate();
}

// stop() after the owner has detached posts nothing; the stored function lives until the timer goes.
class stop_after_detach_client final : public dispatcher_client {
public:
  stop_after_detach_client(std::weak_ptr<dispatcher> d, long& use_count_after_stop, std::weak_ptr<int> token)
      : dispatcher_client(std::move(d)), t(*this), use_count_after_stop_(use_count_after_stop), token_(std::move(token)) {}

  // Detaches first, so stop runs on a detached owner; the token count is read right after.
  ~stop_after_detach_client() override {
    detach_from_dispatcher();
    t.stop();
    use_count_after_stop_ = token_.use_count();
  }

  timer t;

private:
  long& use_count_after_stop_;
  // Held weakly so that reading the count does not change it.
  std::weak_ptr<int> token_;
};

TEST_F(dispatcher_client_test, stop_after_detach_posts_nothing_and_the_function_goes_with_the_timer) {
  auto token = std::make_shared<int>(0);
  long use_count_after_stop = 0;
  {
    stop_after_detach_client c(d, use_count_after_stop, token);
    // The stored function captures token, adding one reference that only the timer holds.
    c.t.start([token] {}, std::chrono::hours(1));
    run_on_worker(c, [] {}); // the start step has run
  }
  EXPECT_EQ(use_count_after_stop, 2); // still held by the stopped timer
  EXPECT_EQ(token.use_count(), 1);    // released with the timer
}

// --- shared dispatcher -----------------------------------------------------------------------

TEST(shared_dispatcher, initialize_terminate_cycle) {
  // Every call returns the same instance, which has no dispatcher until initialize.
  auto sd = shared_dispatcher::get_shared_dispatcher();
  EXPECT_EQ(sd, shared_dispatcher::get_shared_dispatcher());
  EXPECT_EQ(sd->get_dispatcher(), nullptr);

  sd->initialize();
  auto first = sd->get_dispatcher();
  ASSERT_NE(first, nullptr);
  // A second initialize keeps the existing dispatcher.
  sd->initialize();
  EXPECT_EQ(sd->get_dispatcher(), first);
  ASSERT_NE(first->lock_weak_time_source(), nullptr);

  std::weak_ptr<dispatcher> weak_first = first;
  // Leaves the shared dispatcher as the only holder, which the expired check after terminate
  // relies on.
  first.reset();
  {
    test_client c(sd->get_dispatcher());
    latch ran;
    ASSERT_TRUE(c.enqueue_to_dispatcher([&] { ran.open(); }));
    ASSERT_TRUE(ran.wait());
  }

  // Still attached when terminate runs; afterwards it must refuse work and report
  // when_immediately.
  auto outlived = std::make_unique<test_client>(sd->get_dispatcher());
  sd->terminate();
  sd->terminate();
  EXPECT_EQ(sd->get_dispatcher(), nullptr);
  EXPECT_TRUE(weak_first.expired());
  EXPECT_FALSE(outlived->enqueue_to_dispatcher([] {}));
  EXPECT_EQ(outlived->when_now(), when_immediately());
  // Destroying it now must not abort, since terminate left it detached.
  outlived.reset();

  // A new cycle gets a new dispatcher.
  sd->initialize();
  ASSERT_NE(sd->get_dispatcher(), nullptr);
  {
    test_client c(sd->get_dispatcher());
    latch ran;
    ASSERT_TRUE(c.enqueue_to_dispatcher([&] { ran.open(); }));
    ASSERT_TRUE(ran.wait());
  }
  sd->terminate();
  EXPECT_EQ(sd->get_dispatcher(), nullptr);
}

// --- programming errors ----------------------------------------------------------------------

class forgetful_client final : public dispatcher_client {
public:
  using dispatcher_client::dispatcher_client;
  // No detach in the destructor.
};

// forgetful_client never detaches, so leaving its scope while attached must abort with this
// message.
TEST(dispatcher_client_DeathTest, destroying_an_attached_client_aborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto s = std::make_shared<pqrs::dispatcher::hardware_time_source>();
        auto d = std::make_shared<dispatcher>(s);
        { forgetful_client c(d); }
      },
      "destroyed while attached");
}

// c outlives the inner block, so the timer is destroyed while its owner is still attached.
TEST(dispatcher_client_DeathTest, destroying_a_timer_whose_owner_is_attached_aborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto s = std::make_shared<pqrs::dispatcher::hardware_time_source>();
        auto d = std::make_shared<dispatcher>(s);
        forgetful_client c(d);
        { timer t(c); }
      },
      "timer destroyed while its owner is attached");
}

} // namespace
