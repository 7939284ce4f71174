// From a write of "on" to the mute flag file to the touchpad being held: the helper's loop reads
// the flag and asks its service client for the virtual mouse, the service creates it (simulated)
// and hands the touchpad to its holder, where the time is taken. Measured with the loop woken by
// the file's change, and with the same chain driven by the once-a-second read alone (the loop as
// it was), in the same run; each write comes at a random moment of the read's second.
//
//   build/bench/bench/helper/flag_to_hold/flag_to_hold_bench
//
// prints both medians and their ratio (goal: a median of 50 ms or less).

#include "flag_action.hpp"
#include "flag_loop.hpp"
#include "server.hpp"
#include "simulated_pointing_device.hpp"
#include "socket_directory.hpp"

#include <benchmark/benchmark.h>
#include <pqrs/dispatcher/extra/shared_dispatcher.hpp>
#include <pqrs/karabiner/driverkit/virtual_hid_device_service.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace vhs = pqrs::karabiner::driverkit::virtual_hid_device_service;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto patience = 10s;

// Where the service hands the touchpad over: the moment of each hold.
class timing_holder final : public trevlo::vhid_service::touchpad_holder {
public:
  void hold(stick_buttons_function) override {
    std::lock_guard lock(mutex_);
    held_ = true;
    held_at_ = clock_type::now();
    changed_.notify_all();
  }
  void release() override {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  // The moment of the hold, once it is held.
  std::optional<clock_type::time_point> wait_held() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, patience, [&] { return held_; })) {
      return std::nullopt;
    }
    return held_at_;
  }
  bool wait_released() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return !held_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  clock_type::time_point held_at_;
};

// The helper's half (loop, action table, service client) and the service's half (its own
// dispatcher, as another process would have), on a socket and a flag file of their own.
class chain final {
public:
  chain(const std::filesystem::path& directory, bool watch_file)
      : flag_(directory / "state"),
        service_dispatcher_(std::make_shared<pqrs::dispatcher::dispatcher>(std::make_shared<pqrs::dispatcher::hardware_time_source>())),
        holder_(std::make_shared<timing_holder>()) {
    write_flag("off");
    server_ = std::make_unique<trevlo::vhid_service::server>(
        service_dispatcher_, vhs::constants::get_server_socket_file_path(),
        std::make_shared<trevlo::vhid_service::simulated_pointing_device>(), [](const std::string&) {});
    server_->set_touchpad_holder(holder_);
    started_ = !server_->start();

    client_ = std::make_unique<vhs::client>();
    client_->connected.connect([this] { connected_ = true; });
    client_->closed.connect([this] {
      connected_ = false;
      ready_ = false;
    });
    client_->virtual_hid_pointing_ready.connect([this](bool ready) { ready_ = ready; });
    client_->async_start();

    loop_ = std::make_unique<trevlo::helper::flag_loop>(
        flag_, trevlo::helper::flag_loop::timing{200ms, 1000ms, watch_file},
        [this](bool on) { trevlo::helper::act_on_flag(*client_, on, connected_, ready_); });
    thread_ = std::thread([this] { loop_->run(exit_); });
  }

  ~chain() {
    loop_->stop();
    thread_.join();
    client_.reset();
    server_.reset();
    service_dispatcher_->terminate();
  }

  bool connected() {
    auto deadline = clock_type::now() + patience;
    while (!connected_ && clock_type::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return started_ && connected_;
  }

  // One "on" at a random moment: how long until the touchpad was held; then "off", until let go.
  std::optional<std::chrono::duration<double>> once(std::mt19937& random) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 999)(random)));
    auto written = clock_type::now();
    write_flag("on");
    auto held = holder_->wait_held();
    write_flag("off");
    if (!held || !holder_->wait_released()) {
      return std::nullopt;
    }
    return *held - written;
  }

private:
  // As the application writes it: in place.
  void write_flag(const char* word) { std::ofstream(flag_, std::ios::binary | std::ios::trunc) << word; }

  std::filesystem::path flag_;
  std::shared_ptr<pqrs::dispatcher::dispatcher> service_dispatcher_;
  std::shared_ptr<timing_holder> holder_;
  std::unique_ptr<trevlo::vhid_service::server> server_;
  bool started_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> ready_{false};
  std::unique_ptr<vhs::client> client_;
  std::atomic<bool> exit_{false};
  std::unique_ptr<trevlo::helper::flag_loop> loop_;
  std::thread thread_;
};

std::filesystem::path directory;
std::map<std::string, double> medians_ms;

void flag_to_hold(benchmark::State& state, bool watch_file) {
  chain c(directory, watch_file);
  if (!c.connected()) {
    state.SkipWithError("the helper's client did not reach the service");
    return;
  }
  std::mt19937 random(42);
  std::vector<double> latencies;
  for (auto _ : state) {
    auto latency = c.once(random);
    if (!latency) {
      state.SkipWithError("the touchpad was not held, or not let go");
      return;
    }
    state.SetIterationTime(latency->count());
    latencies.push_back(latency->count() * 1000);
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["max_ms"] = latencies.back();
  medians_ms[watch_file ? "watched" : "timed"] = median;
}

BENCHMARK_CAPTURE(flag_to_hold, watched_file, true)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(flag_to_hold, once_a_second_read, false)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "flag_to_hold_bench: needs root (the service client trusts only a service run by root)\n");
    return 1;
  }
  char path[] = "/tmp/trevlo-flag-bench-XXXXXX";
  if (!::mkdtemp(path)) {
    return 1;
  }
  directory = path;
  auto socket = directory / "rootonly" / "vhid.sock";
  ::setenv("TREVLO_VHID_SOCKET", socket.c_str(), 1);
  if (!trevlo::vhid_service::prepare_socket_directory(socket.parent_path()).empty()) {
    return 1;
  }
  auto shared = pqrs::dispatcher::extra::shared_dispatcher::get_shared_dispatcher();
  shared->initialize();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shared->terminate();
  std::filesystem::remove_all(directory);

  if (medians_ms.count("watched") && medians_ms.count("timed") && medians_ms["timed"] > 0) {
    std::printf("flag write -> touchpad held, median: %.1f ms woken by the file's change, %.1f ms by the once-a-second "
                "read; ratio %.3f (goal: <= 50 ms)\n",
                medians_ms["watched"], medians_ms["timed"], medians_ms["watched"] / medians_ms["timed"]);
  }
  return 0;
}
