#include "test_support.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

using namespace trevlo_test;
using pqrs::dispatcher::dispatcher;
using pqrs::dispatcher::extra::dispatcher_client;
using pqrs::dispatcher::extra::timer;

std::atomic<int> live_clients = 0;

class node;

// Every live node, held weakly so that nodes die whenever their creator drops them.
class registry final {
public:
  void add(const std::shared_ptr<node>& n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (nodes_.size() > 64) {
      std::erase_if(nodes_, [](const auto& w) { return w.expired(); });
    }
    nodes_.push_back(n);
  }

  std::shared_ptr<node> pick(uint32_t r) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (nodes_.empty()) {
      return nullptr;
    }
    return nodes_[r % nodes_.size()].lock();
  }

private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<node>> nodes_;
};

// A client that forwards work to other clients from the worker thread and may run a timer.
class node final : public dispatcher_client {
public:
  node(std::weak_ptr<dispatcher> d, registry& reg, std::atomic<long>& runs)
      : dispatcher_client(std::move(d)), t_(*this), registry_(reg), runs_(runs) {
    ++live_clients;
  }

  ~node() override {
    detach_from_dispatcher([this] { t_.stop(); });
    alive_ = false;
    --live_clients;
  }

  void start_timer() {
    t_.start([this] { poke(1); }, std::chrono::milliseconds(1));
  }

  // Posts `hops` more pokes through other nodes.
  void post_poke(int hops) {
    enqueue_to_dispatcher([this, hops] { poke(hops); });
  }

private:
  // Runs on the worker thread only, and only while this node is attached.
  void poke(int hops) {
    if (!alive_) {
      ADD_FAILURE() << "work ran on a detached node";
    }
    ++runs_;
    if (hops > 0) {
      // The temporary may be the last reference: then the other node dies here on the worker.
      if (auto other = registry_.pick(static_cast<uint32_t>(runs_.load() * 2654435761u))) {
        other->post_poke(hops - 1);
      }
    }
  }

  timer t_;
  registry& registry_;
  std::atomic<long>& runs_;
  bool alive_ = true;
};

TEST(dispatcher_stress, clients_come_and_go_while_posting_to_each_other) {
  auto s = std::make_shared<pqrs::dispatcher::hardware_time_source>();
  auto d = std::make_shared<dispatcher>(s);
  registry reg;
  std::atomic<long> runs = 0;

  constexpr int thread_count = 3;
  constexpr int iterations = 1000;

  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&, seed = i] {
      std::mt19937 rng(seed);
      std::vector<std::shared_ptr<node>> mine;

      for (int n = 0; n < iterations; ++n) {
        auto c = std::make_shared<node>(d, reg, runs);
        reg.add(c);
        if (rng() % 4 == 0) {
          c->start_timer();
        }
        mine.push_back(std::move(c));

        for (int k = 0; k < 4; ++k) {
          if (auto other = reg.pick(rng())) {
            other->post_poke(3);
          }
        }

        // Drop a random node of ours; it dies here, or on the worker if a poke holds it.
        if (mine.size() > 6 || rng() % 3 == 0) {
          auto victim = rng() % mine.size();
          mine.erase(mine.begin() + victim);
        }
        if (n % 50 == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1)); // let timers tick
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }

  // The last references may be held by work in flight; detaching waits for it.
  latch drained;
  {
    auto last = std::make_shared<node>(d, reg, runs);
    ASSERT_TRUE(last->enqueue_to_dispatcher([&] { drained.open(); }, last->when_now() + std::chrono::milliseconds(5)));
    ASSERT_TRUE(drained.wait());
  }
  d->terminate();
  d.reset();

  EXPECT_GT(runs.load(), thread_count * iterations);
  EXPECT_EQ(live_clients.load(), 0);
}

} // namespace
