// From a pointer's input event to the activity file replaced: the node watch wakes on the event,
// reads it, records the second and publishes, and the writer replaces the file (a new file and a
// rename, in a tmpfs as /run/trevlo is). The event arrives on a pipe, as it would on an event node.
//
// The reference, measured in the same run: the same event on the same kind of pipe, waking a bare
// asio wait that reads it, and nothing else. The counters give the time per event and its ratio to
// that bare wake-up. Between two events the node's rest (set to nothing here, a product knob) ends
// and the node is armed again outside the measured time.

#include "activity_writer.hpp"
#include "node_watch.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

double reference_nanos = 0;

struct event_pipe {
  event_pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    read_end = fds[0];
    write_end = fds[1];
  }
  ~event_pipe() { ::close(write_end); }

  void send(std::int64_t seconds) const {
    input_event e[2]{};
    e[0].input_event_sec = seconds;
    e[0].type = EV_REL;
    e[0].code = REL_X;
    e[0].value = 1;
    e[1].input_event_sec = seconds;
    e[1].type = EV_SYN;
    if (::write(write_end, e, sizeof e) != static_cast<ssize_t>(sizeof e)) std::abort();
  }

  int read_end = -1;
  int write_end = -1;
};

std::filesystem::path bench_directory() {
  const char* env = std::getenv("TREVLO_BENCH_DIR");
  std::string base = env && *env ? env : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  std::string pattern = base + "/trevlo-activity-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_ReferenceBareWakeUp(benchmark::State& state) {
  asio::io_context context;
  event_pipe pipe;
  asio::posix::stream_descriptor descriptor(context, pipe.read_end);
  input_event batch[128];
  bool woke = false;
  std::function<void()> wait = [&] {
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [&](const std::error_code&) {
      benchmark::DoNotOptimize(::read(pipe.read_end, batch, sizeof batch));
      woke = true;
      wait();
    });
  };
  wait();
  double total = 0;
  std::int64_t second = 1000000000;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    woke = false;
    pipe.send(++second);
    while (!woke) context.run_one();
    const auto t1 = clock_type::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    total += ns;
    state.SetIterationTime(ns / 1e9);
  }
  reference_nanos = total / static_cast<double>(state.iterations());
  state.counters["us_per_event"] = reference_nanos / 1000.0;
}
BENCHMARK(BM_ReferenceBareWakeUp)->UseManualTime()->MinTime(1.0);

void BM_InputEventToActivityFile(benchmark::State& state) {
  const auto dir = bench_directory();
  asio::io_context context;
  trevlo::activity::activity_writer writer(dir / "activity", std::nullopt, nullptr);
  bool written = false;
  trevlo::activity::node_watch watch(context.get_executor(), std::chrono::milliseconds(0),
                                     [&](const std::vector<trevlo::activity_file::entry>& entries) {
                                       if (writer.write(entries)) std::abort();
                                       written = true;
                                     });
  event_pipe pipe;
  watch.add("/sys/bench", pipe.read_end, {"0003:0000046D:0000C077", "Bench Mouse"});
  double total = 0;
  // Past seconds, a new one for every event, so that every event changes the file.
  std::int64_t second = 1000000000;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    written = false;
    pipe.send(++second);
    while (!written) context.run_one();
    const auto t1 = clock_type::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    total += ns;
    state.SetIterationTime(ns / 1e9);
    // The rest ends at once; the node is armed again before the next event.
    while (context.poll() > 0) {
    }
  }
  const double per_event = total / static_cast<double>(state.iterations());
  state.counters["us_per_event"] = per_event / 1000.0;
  if (reference_nanos > 0) state.counters["ratio_to_bare_wakeup"] = per_event / reference_nanos;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InputEventToActivityFile)->UseManualTime()->MinTime(1.0);

}  // namespace
