// From the activity file replaced to the mute flag file holding the new word: trevlo-activity
// renames a new file over the old one (here: the selected mouse's line with the present second, then
// a file without it), the application's activity source wakes on the directory's inotify event in
// the Qt event loop, reads and maps the file, the delegate decides ("only while I use it" on) and
// the writer writes the flag. This is the application's share of a mouse's first input after a rest
// to the held touchpad; the input to the file (trevlo_activity_bench) and the flag to the hold
// (flag_to_hold_bench) are the other two.
//
// The reference, measured in the same run: the same rename in the same directory waking a bare
// QSocketNotifier on an inotify descriptor that reads the event, and nothing else. The counters
// give the median per event and its ratio to the reference's median.
//
//   cmake --preset bench && cmake --build build/bench --target trevlo_app_activity_bench -j2
//   build/bench/bench/app/trevlo_app_activity_bench

#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ActivityFileSource.h"
#include "AppDelegate.h"
#include "BenchApp.h"

namespace {

using clock_type = std::chrono::steady_clock;

// /run/trevlo is a tmpfs; /dev/shm is one too.
QString benchDirectory() {
  const char* env = std::getenv("TREVLO_BENCH_DIR");
  if (env && *env) return QString::fromLocal8Bit(env);
  return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

// As trevlo-activity writes it: a new file beside it, renamed over it.
void replace(const QString& path, const QByteArray& text) {
  const QString temporary = QFileInfo(path).dir().filePath(QStringLiteral(".activity.new"));
  QFile f(temporary);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size()) std::abort();
  f.close();
  if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) std::abort();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::map<std::string, double> medians_us;

void record(benchmark::State& state, const char* name, const std::vector<double>& latencies) {
  const double m = median(latencies);
  medians_us[name] = m;
  state.counters["median_us"] = m;
  state.counters["max_us"] = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  if (std::string(name) == "file_to_flag" && medians_us["rename_wakeup"] > 0) {
    state.counters["ratio_to_wakeup"] = m / medians_us["rename_wakeup"];
  }
}

void BM_RenameWakeup(benchmark::State& state) {
  app();
  QTemporaryDir dir(benchDirectory() + "/trevlo-bench-XXXXXX");
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, QFile::encodeName(dir.path()).constData(), IN_MOVED_TO) < 0) std::abort();
  QSocketNotifier notifier(fd, QSocketNotifier::Read);
  bool woken = false;
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    woken = true;
  });
  const QString path = dir.filePath(QStringLiteral("activity"));
  std::vector<double> latencies;
  for (auto _ : state) {
    woken = false;
    const auto t0 = clock_type::now();
    replace(path, "1700000000 0003:0000004C:00000269 Wireless Mouse\n");
    while (!woken) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const std::chrono::duration<double> took = clock_type::now() - t0;
    state.SetIterationTime(took.count());
    latencies.push_back(took.count() * 1e6);
  }
  ::close(fd);
  record(state, "rename_wakeup", latencies);
}
BENCHMARK(BM_RenameWakeup)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The selected mouse moves (its line with the present second: "on") and then is seen idle (a file
// without its line: "off"); each replacement is one measured event.
void BM_ActivityFileToFlag(benchmark::State& state) {
  app();
  QTemporaryDir dir(benchDirectory() + "/trevlo-bench-XXXXXX");
  const QString activity = dir.filePath(QStringLiteral("activity"));
  const QString mouse = QStringLiteral("Wireless Mouse#76:617");
  AppState appState(SettingsStore::atPath(dir.filePath(QStringLiteral("Trevlo.conf"))));
  appState.selectedIDs = QSet<QString>{mouse};
  appState.onlyWhileInUse = true;
  HelperController writer(dir.filePath(QStringLiteral("state")));
  struct PresentMouse : HIDDeviceSource {
    void start(Handler matched, Handler) override {
      matched({1, {{"Product", "Wireless Mouse"}, {"VendorID", 76}, {"ProductID", 617}}});
    }
  };
  AppDelegate delegate([] { return std::make_unique<PresentMouse>(); }, appState, writer);
  delegate.activitySource = [&] { return std::make_unique<ActivityFileSource>(activity.toStdString(), ::geteuid()); };
  replace(activity, "");
  delegate.applicationDidFinishLaunching();
  // The mouse is listed (connected, idle): the flag says "off".
  while (appState.devices.get().isEmpty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

  const auto waitFor = [&](const char* word) {
    while (writer.lastWritten() != QString::fromLatin1(word)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  };
  std::vector<double> latencies;
  bool on = false;
  for (auto _ : state) {
    on = !on;
    const QByteArray text =
        on ? QByteArray::number(QDateTime::currentSecsSinceEpoch()) + " 0003:0000004C:00000269 Wireless Mouse\n" : "";
    const auto t0 = clock_type::now();
    replace(activity, text);
    waitFor(on ? "on" : "off");
    const std::chrono::duration<double> took = clock_type::now() - t0;
    state.SetIterationTime(took.count());
    latencies.push_back(took.count() * 1e6);
  }
  record(state, "file_to_flag", latencies);
}
BENCHMARK(BM_ActivityFileToFlag)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (medians_us["rename_wakeup"] > 0 && medians_us.count("file_to_flag")) {
    std::printf("activity file replaced -> flag written, median: %.1f us; bare rename wake-up %.1f us; ratio %.2f\n",
                medians_us["file_to_flag"], medians_us["rename_wakeup"],
                medians_us["file_to_flag"] / medians_us["rename_wakeup"]);
  }
  return 0;
}
