#include "MuteDecision.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <optional>
#include <ostream>
#include <string>

namespace {

struct DecisionCase {
  const char* name;
  bool enabled;
  AppState::BlockMode mode;
  QList<HIDDeviceInfo> devices;
  bool blocking;
  friend std::ostream& operator<<(std::ostream& os, const DecisionCase& c) { return os << c.name; }
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

using M = AppState::BlockMode;
const QList<HIDDeviceInfo> kSelectedConnected{{"Other#9:9", "Other", true}, {"Mouse#1:2", "Mouse", true}};
const QList<HIDDeviceInfo> kSelectedGone{{"Other#9:9", "Other", true}, {"Mouse#1:2", "Mouse", false}};

TEST_P(Decision, WritesFlagAndBlocking) {
  const DecisionCase& c = GetParam();
  QTemporaryDir dir;
  AppState state(SettingsStore::atPath(dir.filePath(QUuid::createUuid().toString() + ".conf")));
  HelperController writer(dir.filePath("state"));
  state.selectedIDs = QSet<QString>{"Mouse#1:2", "Never#7:7"};
  state.isEnabled = c.enabled;
  state.mode = c.mode;
  state.devices = c.devices;

  int refreshes = 0, blockingWrites = 0;
  auto sub = state.blocking.subscribeChanges([&](bool) { ++blockingWrites; });
  evaluate(state, writer, [&] { ++refreshes; });

  EXPECT_EQ(state.blocking.get(), c.blocking);
  QFile f(writer.stateFile());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), c.blocking ? QByteArray("on") : QByteArray("off"));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(blockingWrites, 1);

  // Running again with nothing changed writes `blocking` again but leaves the file alone.
  ASSERT_TRUE(QFile::remove(writer.stateFile()));
  evaluate(state, writer, [&] { ++refreshes; });
  EXPECT_EQ(blockingWrites, 2);
  EXPECT_EQ(refreshes, 2);
  EXPECT_FALSE(QFile::exists(writer.stateFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(DecisionCase{"OffAlways", false, M::always, kSelectedConnected, false},
                      DecisionCase{"OffOnDeviceConnected", false, M::onDevice, kSelectedConnected, false},
                      DecisionCase{"AlwaysNoDevices", true, M::always, {}, true},
                      DecisionCase{"AlwaysSelectedGone", true, M::always, kSelectedGone, true},
                      DecisionCase{"OnDeviceConnected", true, M::onDevice, kSelectedConnected, true},
                      DecisionCase{"OnDeviceSelectedGone", true, M::onDevice, kSelectedGone, false},
                      DecisionCase{"OnDeviceNoDevices", true, M::onDevice, {}, false},
                      DecisionCase{"OnDeviceOnlyUnselected", true, M::onDevice, {{"Other#9:9", "Other", true}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decision, ConnectionIsNotAskedWhileSwitchIsOff) {
  bool asked = false;
  EXPECT_FALSE(muteDecision(M::onDevice, false, [&] { return asked = true; }));
  EXPECT_FALSE(asked);
  EXPECT_TRUE(muteDecision(M::onDevice, true, [&] { return asked = true; }));
  EXPECT_TRUE(asked);
}

// The decision with the "only while I use it" rule: connected or not, last input, minutes, grace,
// mode. Times are seconds before `kNow`.
namespace inuse {

using Reason = AppState::MuteReason;
constexpr qint64 kNowSeconds = 1'700'000'000;
constexpr qint64 kNow = kNowSeconds * 1000 + 400;  // not on a whole second, as the clock rarely is
const QString kSel = "Mouse#1:2";
const QString kOther = "Other#9:9";

struct Mouse {
  QString id;
  bool connected;
  std::optional<qint64> secondsAgo;  // its line in the report; none: no line
};

struct InUseCase {
  const char* name;
  QList<Mouse> mice;
  bool known;  // an activity report exists
  bool rule;
  double minutes;
  double grace;
  M mode;
  bool enabled;
  bool mute;
  Reason reason;
  std::optional<qint64> recheckIn;  // ms after kNowSeconds
  friend std::ostream& operator<<(std::ostream& os, const InUseCase& c) { return os << c.name; }
};

class DecisionInUse : public ::testing::TestWithParam<InUseCase> {};

TEST_P(DecisionInUse, CountsTheMouseWhileItIsInUse) {
  const InUseCase& c = GetParam();
  QList<HIDDeviceInfo> devices;
  DeviceActivity activity{c.known, {}};
  for (const Mouse& m : c.mice) {
    devices.append({m.id, m.id, m.connected});
    if (!m.secondsAgo) continue;
    activity.lastInput.insert(m.id, kNowSeconds - *m.secondsAgo);
  }
  const MuteOutcome out = decideMute(c.mode, c.enabled, {kSel}, devices, activity, {c.rule, c.minutes, c.grace}, kNow);
  EXPECT_EQ(out.mute, c.mute);
  EXPECT_EQ(out.reason, c.reason);
  EXPECT_EQ(out.recheckAtMs, c.recheckIn ? std::optional<qint64>(kNowSeconds * 1000 + *c.recheckIn) : std::nullopt);
  // With the rule off the answer is today's: connected counts.
  if (!c.rule || c.mode == M::always) {
    bool anyConnected = false;
    for (const Mouse& m : c.mice) anyConnected = anyConnected || (m.id == kSel && m.connected);
    EXPECT_EQ(out.mute, muteDecision(c.mode, c.enabled, [&] { return anyConnected; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecisionInUse,
    ::testing::Values(
        // The rule off: a connected mouse counts however long it has rested.
        InUseCase{"RuleOffIdleForAnHourCounts", {{kSel, true, 3600}}, true, false, 10, 2, M::onDevice, true, true,
                  Reason::selectedConnected, std::nullopt},
        // No report (the watcher is not there): connected counts, nothing is rechecked.
        InUseCase{"NoReportConnectedCounts", {{kSel, true, std::nullopt}}, false, true, 10, 2, M::onDevice, true,
                  true, Reason::selectedConnected, std::nullopt},
        InUseCase{"NoReportDisconnected", {{kSel, false, std::nullopt}}, false, true, 10, 2, M::onDevice, true,
                  false, Reason::noSelectedConnected, std::nullopt},
        // In use: counts until minutes plus grace after its last input.
        InUseCase{"UsedHalfAMinuteAgo", {{kSel, true, 30}}, true, true, 1, 2, M::onDevice, true, true,
                  Reason::selectedInUse, 32'000},
        InUseCase{"MinutesOverGraceRunning", {{kSel, true, 61}}, true, true, 1, 2, M::onDevice, true, true,
                  Reason::selectedInUse, 1'000},
        InUseCase{"MinutesAndGraceOver", {{kSel, true, 62}}, true, true, 1, 2, M::onDevice, true, false,
                  Reason::selectedIdle, std::nullopt},
        InUseCase{"TenMinutesDefault", {{kSel, true, 599}}, true, true, 10, 2, M::onDevice, true, true,
                  Reason::selectedInUse, 3'000},
        InUseCase{"AFractionOfAMinute", {{kSel, true, 10}}, true, true, 0.25, 0, M::onDevice, true, true,
                  Reason::selectedInUse, 5'000},
        // Connected, but no input since the watcher started: idle.
        InUseCase{"ConnectedNeverUsed", {{kSel, true, std::nullopt}}, true, true, 10, 2, M::onDevice, true, false,
                  Reason::selectedIdle, std::nullopt},
        InUseCase{"DisconnectedRecentlyUsed", {{kSel, false, 5}}, true, true, 10, 2, M::onDevice, true, false,
                  Reason::noSelectedConnected, std::nullopt},
        // A time in the future (the clock set back) is the present.
        InUseCase{"LastInputInTheFuture", {{kSel, true, -3600}}, true, true, 1, 2, M::onDevice, true, true,
                  Reason::selectedInUse, 62'000},
        // Mode always and the switch: as today; the recheck still follows the window's rows.
        InUseCase{"AlwaysIdle", {{kSel, true, 3600}}, true, true, 1, 2, M::always, true, true, Reason::always,
                  std::nullopt},
        InUseCase{"SwitchOffInUse", {{kSel, true, 0}}, true, true, 1, 2, M::onDevice, false, false,
                  Reason::switchedOff, 62'000},
        // Several mice: any selected one in use counts; an unselected one never does, but its end
        // of use is a moment to look again (its row changes).
        InUseCase{"UnselectedInUseSelectedIdle", {{kOther, true, 10}, {kSel, true, 3600}}, true, true, 1, 2,
                  M::onDevice, true, false, Reason::selectedIdle, 52'000},
        InUseCase{"EarliestEndIsRechecked", {{kOther, true, 50}, {kSel, true, 10}}, true, true, 1, 2, M::onDevice,
                  true, true, Reason::selectedInUse, 12'000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace inuse

}  // namespace
