#pragma once

#include <QtGlobal>
#include <functional>
#include <memory>

// Runs a task at a moment of the wall clock (Unix time in milliseconds), from the main thread's
// event loop.
//
// The decision's deadlines (a selected mouse's time in use running out) are moments of the wall
// clock, and the machine may sleep on the way to one: a laptop closed with the mouse in use and
// opened in another place an hour later must find that time over at once, not after the minutes
// that were left when it closed. A platform's alarm keeps to the wall clock across a suspend and
// a change of the clock. `intervalAlarm` (a QTimer) counts only the time the machine is awake, so
// it fires late by any sleep in between; it serves where the platform has none, and in tests that
// run the decision on a clock of their own.
//
// Main thread only; the task never runs after the alarm is destroyed.
class WallClockAlarm {
 public:
  using Task = std::function<void()>;

  virtual ~WallClockAlarm() = default;

  // Runs the task once at `atMs`, replacing any moment armed before; a moment already past runs it
  // on a later turn of the event loop, never within this call. `nowMs` is the caller's present,
  // from which an alarm that only counts intervals measures.
  virtual void arm(qint64 atMs, qint64 nowMs) = 0;
  // Nothing runs until the next `arm`.
  virtual void disarm() = 0;
};

std::unique_ptr<WallClockAlarm> intervalAlarm(WallClockAlarm::Task fired);
