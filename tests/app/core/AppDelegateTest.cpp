#include "AppDelegate.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "QtTestSupport.h"

namespace {

const QString kMouse = "Wireless Mouse#76:617";

class DelegateTest : public ::testing::Test {
 protected:
  DelegateTest() { ensureApp(); }

  // Stores settings as a previous run would have left them.
  void storeSettings(const QVariantMap& values) {
    SettingsStore store = SettingsStore::atPath(settingsPath());
    for (auto it = values.begin(); it != values.end(); ++it) store.setObject(it.value(), it.key());
    store.sync();
  }

  // Creates the delegate on the stored settings, with `devices` present at start.
  void makeDelegate(QList<HIDInterfaceRef> devices = {}) {
    state = std::make_unique<AppState>(SettingsStore::atPath(settingsPath()));
    writer = std::make_unique<HelperController>(flagPath());
    delegate = std::make_unique<AppDelegate>(
        [this, devices] { return std::make_unique<FakeSource>(devices, [this] { calls << "start"; }); }, *state, *writer);
    delegate->monitor.disconnectGrace = 0.05;
    auto& h = delegate->hooks;
    h.setupStatusItem = [this] { calls << "setupStatusItem"; };
    h.refreshUI = [this] { ++refreshes; };
    h.registerHotkey = [this](std::function<void()> onTrigger) {
      calls << "registerHotkey";
      hotkey = std::move(onTrigger);
    };
    h.unregisterHotkey = [this] { calls << "unregisterHotkey"; };
    h.beep = [this] { ++beeps; };
  }

  // What a later run would load from the store.
  SettingsStore stored() {
    state->defaults().sync();
    return SettingsStore::atPath(settingsPath());
  }

  QByteArray flag() const { return fileContent(flagPath()); }
  bool waitForFlag(const QByteArray& word, int timeoutMs = 5000) {
    return QTest::qWaitFor([&] { return flag() == word; }, timeoutMs);
  }
  // Runs every task posted so far (and whatever they post in turn).
  static void drain() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }

  QString settingsPath() const { return dir.filePath("Trevlo.conf"); }
  QString flagPath() const { return dir.filePath("state"); }

  QTemporaryDir dir;
  std::unique_ptr<AppState> state;
  std::unique_ptr<HelperController> writer;
  std::unique_ptr<AppDelegate> delegate;
  QStringList calls;
  int refreshes = 0, beeps = 0;
  std::function<void()> hotkey;
};

TEST_F(DelegateTest, OnDeviceWritesOffAtLaunchThenOnOnceTheFirstListArrives) {
  storeSettings({{"selectedDeviceIDs", QStringList{kMouse}}});
  makeDelegate({hidInterface(1, "Wireless Mouse", 76, 617)});
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(flag(), "off") << "the lists are still queued at the first decision";
  EXPECT_TRUE(state->devices.get().isEmpty());
  EXPECT_FALSE(state->blocking.get());

  ASSERT_TRUE(waitForFlag("on"));
  EXPECT_TRUE(state->blocking.get());
  EXPECT_EQ(state->devices.get(), (QList<HIDDeviceInfo>{{kMouse, "Wireless Mouse", true}}));
}

TEST_F(DelegateTest, AlwaysWritesOnAtLaunchWithNothingAttached) {
  storeSettings({{"blockMode", "always"}});
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(flag(), "on");
  EXPECT_TRUE(state->blocking.get());
}

TEST_F(DelegateTest, LaunchRunsItsStepsInOrder) {
  makeDelegate();
  delegate->hooks.refreshUI = [this] { calls << "refreshUI"; };
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(calls, (QStringList{"setupStatusItem", "start", "registerHotkey", "refreshUI"}));
}

TEST_F(DelegateTest, DisconnectOfTheSelectedDeviceTurnsTheFlagOffAfterTheGrace) {
  storeSettings({{"selectedDeviceIDs", QStringList{kMouse}}});
  FakeSource* source = nullptr;
  makeDelegate();
  delegate = std::make_unique<AppDelegate>(
      [&] {
        auto s = std::make_unique<FakeSource>();
        source = s.get();
        return s;
      },
      *state, *writer);
  delegate->monitor.disconnectGrace = 0.05;
  delegate->applicationDidFinishLaunching();
  source->arrive(hidInterface(1, "Wireless Mouse", 76, 617));
  ASSERT_TRUE(waitForFlag("on"));
  source->remove(hidInterface(1, "Wireless Mouse", 76, 617));
  drain();
  EXPECT_EQ(flag(), "on") << "still within the grace";
  ASSERT_TRUE(waitForFlag("off"));
  EXPECT_FALSE(state->blocking.get());
}

TEST_F(DelegateTest, ToggleEnabledTakesEffectOnALaterTurn) {
  storeSettings({{"blockMode", "always"}});
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  const int refreshesBefore = refreshes;

  delegate->toggleEnabled();
  EXPECT_FALSE(state->isEnabled.get());
  EXPECT_EQ(flag(), "on");
  EXPECT_FALSE(stored().hasObjectForKey("isEnabled"));
  EXPECT_EQ(refreshes, refreshesBefore);

  ASSERT_TRUE(waitForFlag("off"));
  EXPECT_TRUE(stored().hasObjectForKey("isEnabled"));
  EXPECT_FALSE(stored().boolForKey("isEnabled"));
  EXPECT_FALSE(state->blocking.get());
}

TEST_F(DelegateTest, HotkeyFlipsTheSwitchAndBeepsOnce) {
  storeSettings({{"blockMode", "always"}});
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  ASSERT_TRUE(hotkey);

  hotkey();
  EXPECT_EQ(beeps, 0);
  EXPECT_TRUE(state->isEnabled.get()) << "the press is handled on a later turn";
  ASSERT_TRUE(waitForFlag("off"));
  drain();
  EXPECT_EQ(beeps, 1);
  EXPECT_FALSE(state->isEnabled.get());
  EXPECT_TRUE(stored().hasObjectForKey("isEnabled"));
  EXPECT_FALSE(stored().boolForKey("isEnabled"));

  // Once the delegate is gone a press only beeps.
  delegate.reset();
  hotkey();
  drain();
  EXPECT_EQ(beeps, 2);
  EXPECT_FALSE(state->isEnabled.get());
}

TEST_F(DelegateTest, ChoosingTheCurrentModeStoresAndEvaluatesWithoutRewritingTheFlag) {
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  drain();
  ASSERT_TRUE(QFile::remove(flagPath()));
  const int before = refreshes;

  state->mode = AppState::BlockMode::onDevice;
  ASSERT_TRUE(QTest::qWaitFor([&] { return refreshes == before + 1; }, 5000));
  EXPECT_EQ(stored().stringForKey("blockMode"), QString("onDevice"));
  EXPECT_FALSE(QFile::exists(flagPath()));
}

TEST_F(DelegateTest, SelectionChangeIsStoredAndDecidesAgain) {
  makeDelegate({hidInterface(1, "Wireless Mouse", 76, 617)});
  delegate->applicationDidFinishLaunching();
  drain();
  EXPECT_EQ(flag(), "off");

  state->selectedIDs = QSet<QString>{kMouse};
  ASSERT_TRUE(waitForFlag("on"));
  EXPECT_EQ(stored().arrayForKey("selectedDeviceIDs"), QVariantList{kMouse});
}

TEST_F(DelegateTest, TasksPostedBeforeTheDelegateWentDoNothing) {
  makeDelegate({hidInterface(1, "Wireless Mouse", 76, 617)});
  delegate->applicationDidFinishLaunching();  // the device list is now queued
  state->selectedIDs = QSet<QString>{kMouse};
  delegate.reset();
  drain();
  EXPECT_TRUE(state->devices.get().isEmpty());
  EXPECT_FALSE(stored().hasObjectForKey("selectedDeviceIDs"));
  EXPECT_EQ(flag(), "off");
}

TEST_F(DelegateTest, QuitLeavesOffAndRemovesTheHotkey) {
  storeSettings({{"blockMode", "always"}});
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  ASSERT_EQ(flag(), "on");

  QTimer::singleShot(0, delegate.get(), [this] { delegate->quit(); });
  QCoreApplication::exec();
  EXPECT_EQ(flag(), "off");
  EXPECT_EQ(calls.count("unregisterHotkey"), 1);
}

// The platform's quit request (QCoreApplication::quit, the session manager at logout) while a
// dialog waits in its own event loop: nothing refuses it, both loops end, the termination steps run
// once and nothing writes after them.
TEST_F(DelegateTest, PlatformQuitFromInsideADialogsLoopEndsEveryLoopAndLeavesOff) {
  storeSettings({{"blockMode", "always"}});
  makeDelegate();
  QEventLoop dialog;
  delegate->hooks.closeWindows = [&] { calls << "closeWindows"; };
  delegate->applicationDidFinishLaunching();
  ASSERT_EQ(flag(), "on");

  int dialogResult = 1;
  QTimer::singleShot(0, delegate.get(), [&] {
    QTimer::singleShot(0, delegate.get(), [] { QCoreApplication::quit(); });
    dialogResult = dialog.exec();  // ends only when every loop is told to end
  });
  QTimer guard;
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guard.start(10000);
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(dialogResult, 0);
  EXPECT_EQ(flag(), "off");
  EXPECT_EQ(calls.count("closeWindows"), 1);
  EXPECT_EQ(calls.count("unregisterHotkey"), 1);

  delegate->evaluate();
  drain();
  EXPECT_EQ(flag(), "off") << "no decision is written after termination";
}

// An activity source driven by the test.
class FakeActivity : public ActivitySource {
 public:
  explicit FakeActivity(DeviceActivity initial) : initial_(std::move(initial)) {}
  void start(Handler changed) override {
    changed_ = std::move(changed);
    changed_(initial_);
  }
  void report(const DeviceActivity& activity) { changed_(activity); }

 private:
  DeviceActivity initial_;
  Handler changed_;
};

TEST_F(DelegateTest, WithTheRuleOnAnIdleMouseLetsGoByItselfAndItsFirstInputMutesAtOnce) {
  // 0.05 minutes: the mouse is in use for 3 s after its last input, then 50 ms of grace (well over
  // the second that a reported time, in whole seconds, may lie behind the input).
  storeSettings({{"selectedDeviceIDs", QStringList{kMouse}}, {"onlyWhileInUse", true}, {"inUseMinutes", 0.05}});
  makeDelegate({hidInterface(1, "Wireless Mouse", 76, 617)});
  // The clock starts on the whole second of the last input and runs at the real pace, so the
  // timer the delegate arms is the one that ends the use.
  const qint64 lastInput = QDateTime::currentSecsSinceEpoch();
  QElapsedTimer elapsed;
  elapsed.start();
  delegate->clock = [&] { return lastInput * 1000 + elapsed.elapsed(); };
  FakeActivity* activity = nullptr;
  delegate->activitySource = [&] {
    auto source = std::make_unique<FakeActivity>(DeviceActivity{true, {{kMouse, lastInput}}});
    activity = source.get();
    return source;
  };
  delegate->applicationDidFinishLaunching();
  ASSERT_NE(activity, nullptr);
  ASSERT_TRUE(waitForFlag("on"));
  EXPECT_EQ(state->reason.get(), AppState::MuteReason::selectedInUse);
  EXPECT_EQ(delegate->nextEvaluation(), lastInput * 1000 + 3050);

  // Nothing reports anything more: the armed timer alone brings "off".
  ASSERT_TRUE(waitForFlag("off", 10000));
  EXPECT_EQ(state->reason.get(), AppState::MuteReason::selectedIdle);
  EXPECT_EQ(state->deviceUse.get().value(kMouse).kind, DeviceUse::Kind::idle);
  EXPECT_EQ(delegate->nextEvaluation(), std::nullopt);

  // The first input after the rest decides at once, within the report's own call.
  activity->report({true, {{kMouse, delegate->clock() / 1000}}});
  EXPECT_EQ(flag(), "on");
  EXPECT_TRUE(delegate->nextEvaluation());

  // Without a report (the watcher stopped), the connected mouse counts as before and no timer runs.
  activity->report({});
  EXPECT_EQ(flag(), "on");
  EXPECT_EQ(state->reason.get(), AppState::MuteReason::selectedConnected);
  EXPECT_EQ(delegate->nextEvaluation(), std::nullopt);

  // The choice off, with an idle report: connected counts, as today, and is stored.
  activity->report({true, {}});
  EXPECT_EQ(flag(), "off");
  state->onlyWhileInUse = false;
  ASSERT_TRUE(waitForFlag("on"));
  EXPECT_EQ(stored().numberForKey(AppState::kInUseMinutes), 0.05);
  EXPECT_FALSE(stored().boolForKey(AppState::kOnlyWhileInUse));
}

}  // namespace
