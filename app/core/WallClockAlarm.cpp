/*
 * The QTimer alarm: arm turns the wall-clock moment into a delay from the caller's now, so time
 * asleep is not counted.
 */
#include "WallClockAlarm.h"

#include <QTimer>
#include <algorithm>
#include <chrono>

namespace {

class IntervalAlarm final : public WallClockAlarm {
 public:
  explicit IntervalAlarm(Task fired) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [fired = std::move(fired)] { fired(); });
  }

  void arm(qint64 atMs, qint64 nowMs) override {
    // A moment already past clamps to zero, which fires on a later turn of the loop.
    timer_.start(std::chrono::milliseconds(std::max<qint64>(0, atMs - nowMs)));
  }
  void disarm() override { timer_.stop(); }

 private:
  QTimer timer_;
};

}  // namespace

std::unique_ptr<WallClockAlarm> intervalAlarm(WallClockAlarm::Task fired) {
  return std::make_unique<IntervalAlarm>(std::move(fired));
}
