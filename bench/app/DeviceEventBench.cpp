// From a device event entering the monitor to the flag file holding the new word: the monitor
// publishes, the delegate's posted task stores the list and decides, the writer writes the file.
// The reference is the flag write alone (the same two words in place), measured in the same run;
// the counters give the time per event and its ratio to the bare write.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "AppDelegate.h"
#include "BenchApp.h"

namespace {

class BenchSource : public HIDDeviceSource {
 public:
  void start(Handler matched, Handler removed) override {
    matched_ = std::move(matched);
    removed_ = std::move(removed);
  }
  Handler matched_, removed_;
};

// The flag file lives in /run/trevlo, a tmpfs on a normal system; /dev/shm is one here too. (On
// ext4 every in-place rewrite that cuts a file to zero forces its data out at close, which costs
// milliseconds and would hide everything else.)
QString flagDirectory() {
  const char* env = std::getenv("TREVLO_BENCH_DIR");
  if (env && *env) return QString::fromLocal8Bit(env);
  return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

double writeOnlyNanos = 0;

void BM_FlagWriteOnly(benchmark::State& state) {
  QTemporaryDir dir(flagDirectory() + "/trevlo-bench-XXXXXX");
  HelperController writer(dir.filePath("state"));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    writer.set(true);
    writer.set(false);
  }
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  writeOnlyNanos = ns / (2.0 * static_cast<double>(state.iterations()));
  state.counters["us_per_event"] = writeOnlyNanos / 1000.0;
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_FlagWriteOnly)->MinTime(1.0);

// A selected mouse arrives (flag "on") and leaves (no grace here: flag "off" on the next turn).
void BM_DeviceEventToFlag(benchmark::State& state) {
  app();
  QTemporaryDir dir(flagDirectory() + "/trevlo-bench-XXXXXX");
  const QString mouse = "Wireless Mouse#76:617";
  AppState appState(SettingsStore::atPath(dir.filePath("Trevlo.conf")));
  appState.selectedIDs = QSet<QString>{mouse};
  HelperController writer(dir.filePath("state"));
  BenchSource* source = nullptr;
  AppDelegate delegate(
      [&] {
        auto s = std::make_unique<BenchSource>();
        source = s.get();
        return s;
      },
      appState, writer);
  delegate.monitor.disconnectGrace = 0;
  delegate.applicationDidFinishLaunching();
  const HIDInterfaceRef ref{1, {{"Product", "Wireless Mouse"}, {"VendorID", 76}, {"ProductID", 617}}};
  const auto waitFor = [&](const char* word) {
    while (writer.lastWritten() != QString::fromLatin1(word)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  };

  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    source->matched_(ref);
    waitFor("on");
    source->removed_(ref);
    waitFor("off");
  }
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  const double perEvent = ns / (2.0 * static_cast<double>(state.iterations()));
  state.counters["us_per_event"] = perEvent / 1000.0;
  if (writeOnlyNanos > 0) state.counters["ratio_to_write"] = perEvent / writeOnlyNanos;
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_DeviceEventToFlag)->MinTime(1.0);

}  // namespace
