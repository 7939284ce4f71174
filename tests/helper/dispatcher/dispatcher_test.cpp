/*
 * Attaches one object to a dispatcher driven by the hardware clock, runs one immediate task that
 * wakes the test thread, then detaches and terminates.
 */
#include <pqrs/dispatcher.hpp>

#include <gtest/gtest.h>

TEST(dispatcher, smoke) {
  auto ts = std::make_shared<pqrs::dispatcher::hardware_time_source>();
  auto d = std::make_shared<pqrs::dispatcher::dispatcher>(ts);
  pqrs::dispatcher::object_id id;
  ASSERT_TRUE(d->attach(id));
  auto w = pqrs::thread_wait::make_thread_wait();
  EXPECT_TRUE(d->enqueue(id, [w] { w->notify(); }, pqrs::dispatcher::when_immediately()));
  w->wait_notice();
  EXPECT_TRUE(d->detach(id));
  d->terminate();
}
