#pragma once

#include <QSocketNotifier>
#include <memory>

#include "WallClockAlarm.h"

// The wall-clock alarm on a timerfd of CLOCK_REALTIME, armed for an absolute moment
// (TFD_TIMER_ABSTIME). The kernel fires it when the wall clock reaches that moment: a suspend that
// passes it fires it at the resume, and a change of the clock that passes it fires it then.
// Any change of the clock while armed (TFD_TIMER_CANCEL_ON_SET: a user's, NTP's step after a
// resume) runs the task at once too, so that the caller decides again on the new time and arms
// anew. The descriptor waits in the Qt event loop through a QSocketNotifier; nothing polls, and
// while disarmed nothing wakes.
//
// Where no timerfd can be made, `realtimeAlarm` returns `intervalAlarm` and logs why once.
class RealtimeAlarm final : public WallClockAlarm {
 public:
  // `fd`: a non-blocking timerfd of CLOCK_REALTIME, owned from here on.
  RealtimeAlarm(int fd, Task fired);
  ~RealtimeAlarm() override;
  RealtimeAlarm(const RealtimeAlarm&) = delete;
  RealtimeAlarm& operator=(const RealtimeAlarm&) = delete;

  void arm(qint64 atMs, qint64 nowMs) override;
  void disarm() override;

 private:
  void expired();

  int fd_;
  Task fired_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

std::unique_ptr<WallClockAlarm> realtimeAlarm(WallClockAlarm::Task fired);
