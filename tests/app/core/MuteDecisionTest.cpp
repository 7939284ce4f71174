#include "MuteDecision.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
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

}  // namespace
