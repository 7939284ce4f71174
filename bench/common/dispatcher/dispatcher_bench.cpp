// Dispatcher benchmarks.
//
//   post_throughput          immediate posts from another thread, each running a trivial function
//                            on the worker; the same batch through asio's io_context run by one
//                            thread, right before or after; counter `ratio` = dispatcher rate /
//                            asio rate, the median over all pairs of batches (robust against
//                            other load on the machine), `ratio_of_totals` over the whole run.
//   timed_insert/N           cost of inserting one timed entry while N entries are pending.
//   detach_one_id            detach of one id while 10,000 timed or immediate entries of other
//                            ids are queued.
//   idle_worker_cpu          CPU time the process uses while the worker waits for a far entry.

#include <pqrs/dispatcher.hpp>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using pqrs::dispatcher::dispatcher;
using pqrs::dispatcher::duration;
using pqrs::dispatcher::object_id;
using pqrs::dispatcher::time_point;
using pqrs::dispatcher::when_immediately;

constexpr time_point T{duration(1'700'000'000'000)};

class frozen_time_source final : public pqrs::dispatcher::time_source {
public:
  time_point now() override { return T; }
};

class done_signal final {
public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
    open_ = false;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

using steady = std::chrono::steady_clock;

double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// --- (a) throughput of immediate posts -------------------------------------------------------

void post_throughput(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));

  auto clock = std::make_shared<pqrs::dispatcher::hardware_time_source>();
  auto d = std::make_shared<dispatcher>(clock);
  object_id id;
  d->attach(id);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });

  long d_counter = 0;
  long a_counter = 0;
  done_signal done;
  steady::duration d_time{};
  steady::duration a_time{};

  auto run_dispatcher = [&] {
    auto start = steady::now();
    for (int i = 0; i < batch; ++i) {
      d->enqueue(id, [&d_counter] { ++d_counter; }, when_immediately());
    }
    d->enqueue(id, [&done] { done.open(); }, when_immediately());
    done.wait();
    d_time += steady::now() - start;
  };
  auto run_asio = [&] {
    auto start = steady::now();
    for (int i = 0; i < batch; ++i) {
      asio::post(io, [&a_counter] { ++a_counter; });
    }
    asio::post(io, [&done] { done.open(); });
    done.wait();
    a_time += steady::now() - start;
  };

  bool dispatcher_first = true;
  std::vector<double> ratios;
  for (auto _ : state) {
    auto d_before = d_time;
    auto a_before = a_time;
    // Alternate the order so that neither side always runs on a warm cache.
    if (dispatcher_first) {
      run_dispatcher();
      run_asio();
    } else {
      run_asio();
      run_dispatcher();
    }
    dispatcher_first = !dispatcher_first;
    ratios.push_back(std::chrono::duration<double>(a_time - a_before).count() /
                     std::chrono::duration<double>(d_time - d_before).count());
  }
  std::sort(ratios.begin(), ratios.end());

  guard.reset();
  io_thread.join();
  d->terminate();

  auto posts = static_cast<double>(state.iterations()) * batch;
  auto d_rate = posts / std::chrono::duration<double>(d_time).count();
  auto a_rate = posts / std::chrono::duration<double>(a_time).count();
  state.counters["dispatcher_posts_per_s"] = d_rate;
  state.counters["asio_posts_per_s"] = a_rate;
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
  state.counters["ratio_of_totals"] = d_rate / a_rate;
  benchmark::DoNotOptimize(d_counter);
  benchmark::DoNotOptimize(a_counter);
}
BENCHMARK(post_throughput)->Arg(10000)->UseRealTime()->MinTime(2.0);

// --- (b) timed insert with N pending ---------------------------------------------------------

// Pending entries lie between 1,000 and 2,000 seconds ahead of a frozen clock; the first one stays
// first, so the sleeping worker is never woken by the inserts. Each round inserts N/10 entries
// at random due times among them (so the queue stays within 10 % of N), then removes them again
// with an untimed detach. Two references get the same keys at the same size: a bare std::multimap
// (what a balanced-tree insert costs on this machine at that size) and a sorted std::deque of
// (due time, shared pointer) with binary search (the plain double-ended queue: linear moves).
void timed_insert(benchmark::State& state) {
  const auto pending = state.range(0);
  const auto batch = std::max<int64_t>(100, pending / 10);

  auto clock = std::make_shared<frozen_time_source>();
  auto d = std::make_shared<dispatcher>(clock);
  object_id filler;
  object_id inserted;
  d->attach(filler);
  d->attach(inserted);

  std::multimap<time_point, std::pair<uint64_t, std::function<void()>>> bare;

  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int64_t> spread(1, 1'000'000);
  d->enqueue(filler, [] {}, T + std::chrono::seconds(1000));
  bare.emplace(T + std::chrono::seconds(1000), std::pair<uint64_t, std::function<void()>>{1, [] {}});
  for (int64_t i = 1; i < pending; ++i) {
    auto due = T + std::chrono::seconds(1000) + duration(spread(rng));
    d->enqueue(filler, [] {}, due);
    bare.emplace(due, std::pair<uint64_t, std::function<void()>>{1, [] {}});
  }
  using deque_item = std::pair<time_point, std::shared_ptr<int>>;
  std::deque<deque_item> deque_base;
  for (const auto& [due, value] : bare) {
    deque_base.emplace_back(due, nullptr);
  }

  std::vector<time_point> dues(batch);
  for (auto& due : dues) {
    due = T + std::chrono::seconds(1000) + duration(spread(rng));
  }

  // Timed in CPU time of this thread: on a shared machine, wall time mostly measures preemption.
  double d_time = 0;
  double bare_time = 0;
  double deque_time = 0;
  std::vector<decltype(bare)::iterator> bare_inserted;
  bare_inserted.reserve(batch);

  for (auto _ : state) {
    auto start = thread_cpu_seconds();
    for (const auto& due : dues) {
      d->enqueue(inserted, [] {}, due);
    }
    auto middle = thread_cpu_seconds();
    for (const auto& due : dues) {
      bare_inserted.push_back(bare.emplace(due, std::pair<uint64_t, std::function<void()>>{2, [] {}}));
    }
    auto end = thread_cpu_seconds();
    d_time += middle - start;
    bare_time += end - middle;

    auto deque = deque_base;
    auto deque_start = thread_cpu_seconds();
    for (const auto& due : dues) {
      auto at = std::upper_bound(deque.begin(), deque.end(), due,
                                 [](time_point t, const deque_item& i) { return t < i.first; });
      deque.emplace(at, due, nullptr);
    }
    deque_time += thread_cpu_seconds() - deque_start;

    d->detach(inserted);
    d->attach(inserted);
    for (auto it : bare_inserted) {
      bare.erase(it);
    }
    bare_inserted.clear();
  }

  d->terminate();

  auto inserts = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  auto d_ns = d_time * 1e9 / inserts;
  auto bare_ns = bare_time * 1e9 / inserts;
  state.counters["ns_per_insert"] = d_ns;
  state.counters["bare_multimap_ns_per_insert"] = bare_ns;
  state.counters["ratio_to_bare"] = d_ns / bare_ns;
  state.counters["sorted_deque_ns_per_insert"] = deque_time * 1e9 / inserts;
}
BENCHMARK(timed_insert)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

// --- (c) detach with 10,000 entries of other ids queued --------------------------------------

// The queued entries are timed (range 1) or immediate (range 0, with the worker held busy so that
// they stay queued); the detached id has one entry of the same kind. Only detach() is timed.
void detach_one_id(benchmark::State& state) {
  const auto queued = state.range(0);
  const bool timed = state.range(1) != 0;

  auto clock = std::make_shared<frozen_time_source>();
  auto d = std::make_shared<dispatcher>(clock);
  object_id filler;
  object_id target;
  d->attach(filler);

  done_signal started;
  done_signal release;
  if (!timed) {
    d->enqueue(filler, [&] { started.open(); release.wait(); }, when_immediately());
    started.wait();
  }

  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> spread(1, 1'000'000);
  auto when = [&] { return timed ? T + std::chrono::seconds(1000) + duration(spread(rng)) : when_immediately(); };
  for (int64_t i = 0; i < queued; ++i) {
    d->enqueue(filler, [] {}, when());
  }

  for (auto _ : state) {
    d->attach(target);
    d->enqueue(target, [] {}, when());
    auto start = steady::now();
    d->detach(target);
    state.SetIterationTime(std::chrono::duration<double>(steady::now() - start).count());
  }

  if (!timed) {
    release.open();
  }
  d->terminate();
}
BENCHMARK(detach_one_id)
    ->ArgNames({"queued", "timed"})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// --- idle worker -----------------------------------------------------------------------------

void idle_worker_cpu(benchmark::State& state) {
  auto clock = std::make_shared<pqrs::dispatcher::hardware_time_source>();
  auto d = std::make_shared<dispatcher>(clock);
  object_id id;
  d->attach(id);
  d->enqueue(id, [] {}, clock->now() + std::chrono::hours(1));

  double cpu = 0;
  for (auto _ : state) {
    auto before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cpu += process_cpu_seconds() - before;
  }
  d->terminate();
  state.counters["cpu_ms_per_idle_500ms"] = cpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(idle_worker_cpu)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
