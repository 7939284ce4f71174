#include "RealtimeAlarm.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTest>
#include <vector>

#include "core/QtTestSupport.h"

namespace {

qint64 wallMs() { return QDateTime::currentMSecsSinceEpoch(); }

// An alarm and the wall-clock times at which it ran its task.
struct Recorded {
  std::vector<qint64> runs;
  std::unique_ptr<WallClockAlarm> alarm = realtimeAlarm([this] { runs.push_back(wallMs()); });
};

TEST(RealtimeAlarm, RunsOnceAtTheMomentOfTheWallClockItWasLastArmedFor) {
  ensureApp();
  Recorded a;
  ASSERT_NE(dynamic_cast<RealtimeAlarm*>(a.alarm.get()), nullptr) << "a timerfd of CLOCK_REALTIME";

  const qint64 first = wallMs() + 40;
  a.alarm->arm(first, 0);
  const qint64 replaced = wallMs() + 150;
  a.alarm->arm(replaced, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.runs.empty(); }, 5000));
  EXPECT_GE(a.runs.front(), replaced) << "the later arm replaced the earlier moment";

  // Once: a second alarm armed after it runs, and by then the first has run no more.
  Recorded b;
  b.alarm->arm(wallMs() + 100, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.runs.empty(); }, 5000));
  EXPECT_EQ(a.runs.size(), 1u);
}

TEST(RealtimeAlarm, APastMomentRunsOnTheNextTurnAndADisarmedAlarmNever) {
  ensureApp();
  Recorded past, disarmed;
  disarmed.alarm->arm(wallMs() + 30, 0);
  disarmed.alarm->disarm();
  for (const qint64 at : {wallMs() - 60000, qint64(0)}) {
    past.runs.clear();
    past.alarm->arm(at, 0);
    EXPECT_TRUE(past.runs.empty()) << "never within arm()";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !past.runs.empty(); }, 5000)) << at;
  }
  // The disarmed moment lies well behind by now (and behind the second run's wait).
  Recorded later;
  later.alarm->arm(wallMs() + 100, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !later.runs.empty(); }, 5000));
  EXPECT_TRUE(disarmed.runs.empty());
}

} // namespace
