#include <pqrs/dispatcher.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using pqrs::dispatcher::object_id;

TEST(dispatcher_thread_wait, wait_after_notify_returns_at_once) {
  auto w = pqrs::thread_wait::make_thread_wait();
  w->notify();
  w->wait_notice();
  w->wait_notice();
  SUCCEED();
}

TEST(dispatcher_object_id, first_value_in_a_process_is_one) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs only this test, so no id exists before this one.
  EXPECT_EXIT(
      {
        object_id id;
        _exit(id.get() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(dispatcher_object_id, live_ids_are_distinct_across_wrap_around) {
  auto a = std::make_unique<object_id>();
  auto b = std::make_unique<object_id>();
  EXPECT_NE(a->get(), b->get());

  // Move the counter just below b's value: the next ids must skip the live ones.
  {
    std::lock_guard<std::mutex> lock(object_id::manager::mutex());
    object_id::manager::last_value() = a->get() - 1;
  }
  object_id c;
  EXPECT_NE(c.get(), a->get());
  EXPECT_NE(c.get(), b->get());

  // Wrap at 2^64: max is handed out, then the counter continues from 0.
  {
    std::lock_guard<std::mutex> lock(object_id::manager::mutex());
    object_id::manager::last_value() = UINT64_MAX - 1;
  }
  object_id d;
  object_id e;
  EXPECT_EQ(d.get(), UINT64_MAX);
  EXPECT_NE(e.get(), d.get());

  // A value handed back becomes free again.
  auto av = a->get();
  a.reset();
  {
    std::lock_guard<std::mutex> lock(object_id::manager::mutex());
    EXPECT_FALSE(object_id::manager::set().contains(av));
    EXPECT_TRUE(object_id::manager::set().contains(b->get()));
  }
}

} // namespace
