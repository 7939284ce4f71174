#include "RealtimeAlarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "SystemLog.h"

RealtimeAlarm::RealtimeAlarm(int fd, Task fired) : fd_(fd), fired_(std::move(fired)) {
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { expired(); });
}

RealtimeAlarm::~RealtimeAlarm() {
  notifier_.reset();
  ::close(fd_);
}

void RealtimeAlarm::arm(qint64 atMs, qint64 /*nowMs*/) {
  itimerspec spec{};
  // A zero it_value would disarm; the epoch's first millisecond is as past as any moment before it.
  const qint64 at = std::max<qint64>(atMs, 1);
  spec.it_value.tv_sec = time_t(at / 1000);
  spec.it_value.tv_nsec = long(at % 1000) * 1000000L;
  if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
    // Only an invalid moment can fail here; one so far off is never reached.
    systemLog(QStringLiteral("trevlo: cannot set the alarm for %1 ms (%2)").arg(atMs).arg(QString::fromLocal8Bit(std::strerror(errno))));
  }
}

void RealtimeAlarm::disarm() {
  const itimerspec none{};
  ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &none, nullptr);
}

void RealtimeAlarm::expired() {
  std::uint64_t expirations = 0;
  const ssize_t n = ::read(fd_, &expirations, sizeof expirations);
  if (n == ssize_t(sizeof expirations) || (n < 0 && errno == ECANCELED)) {
    // Reached, or the clock was set while armed: the task decides again on the clock as it is and
    // arms anew. (A canceled timer stays disarmed until then.)
    if (n < 0) disarm();
    fired_();
  }
  // EAGAIN: disarmed or armed anew since the descriptor turned readable; nothing to run.
}

std::unique_ptr<WallClockAlarm> realtimeAlarm(WallClockAlarm::Task fired) {
  const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    systemLog(QStringLiteral("trevlo: cannot make a wall-clock alarm (%1); a mouse's time in use runs on while the computer sleeps")
                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
    return intervalAlarm(std::move(fired));
  }
  return std::make_unique<RealtimeAlarm>(fd, std::move(fired));
}
