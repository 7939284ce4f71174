/*
 * Tests AppState's persistence and change notification. Constructing an AppState over a
 * SettingsStore loads each setting from a JSON object on its own: a missing, malformed or wrongly
 * typed key falls back to its default, and loading never writes the file. The save methods and
 * `defaults()` write values back, and a later AppState reads them again. Observable fields notify
 * `objectWillChange` first, then value subscribers in the order they subscribed, and all of them
 * run before the new value is stored.
 */
#include "AppState.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Each test gets a fresh file.
class StoreFile {
 public:
  // `dir_` is declared before `path_`, so the temporary directory already exists when `path_` is
  // built from it. The random name keeps each test's file separate, and the directory is deleted
  // together with the object.
  StoreFile() : path_(dir_.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + ".conf")) {}
  void writeRaw(const QByteArray& bytes) {
    QFile f(path_);
    // ASSERT_TRUE in a void helper only returns from the helper. The calling test goes on with no
    // file written.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  QJsonObject readJson() const {
    QFile f(path_);
    // A missing file, JSON that does not parse, or a top-level array all give an empty object
    // here.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }
  const QString& path() const { return path_; }

 private:
  QTemporaryDir dir_;
  QString path_;
};

// Duplicates collapse, because the result is a set.
QSet<QString> set(std::initializer_list<const char*> ids) {
  QSet<QString> out;
  for (const char* id : ids) out.insert(QString::fromUtf8(id));
  return out;
}

struct LoadCase {
  const char* name;
  QByteArray file;  // empty: no file at all
  QSet<QString> selected;
  bool enabled;
  // Expected values after loading. Every case not about a key expects that key's default: an empty
  // selection, enabled true, mode onDevice.
  AppState::BlockMode mode;
  friend std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.name; }
};

class AppStateLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(AppStateLoad, LoadsOrFallsBack) {
  const LoadCase& c = GetParam();
  StoreFile file;
  // An empty `file` means no file is created at all. "{}" is not empty, so the EmptyObject case
  // does write a file.
  if (!c.file.isEmpty()) file.writeRaw(c.file);
  const QByteArray before = c.file;

  // The constructor is the load. No other call is made before the checks.
  AppState state(SettingsStore::atPath(file.path()));
  EXPECT_EQ(state.selectedIDs.get(), c.selected);
  EXPECT_EQ(state.isEnabled.get(), c.enabled);
  EXPECT_EQ(state.mode.get(), c.mode);
  // `blocking` and `devices` are never read from the file, so every case expects them in their
  // start state.
  EXPECT_FALSE(state.blocking.get());
  EXPECT_TRUE(state.devices.get().isEmpty());

  // Loading writes nothing back.
  QFile f(file.path());
  // For Missing, the file still being absent proves the load created nothing. For every other
  // case, the bytes must equal what was written.
  if (c.file.isEmpty()) {
    EXPECT_FALSE(f.exists());
  } else {
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
  }
}

using M = AppState::BlockMode;
// The rules encoded here: a selection with any non-text element is dropped as a whole, and a
// selection that is not an array is dropped. Repeated ids count once. The mode word must match
// exactly, case included. For isEnabled, 0 and null read as false. The lambda names each
// instantiation after its case.
INSTANTIATE_TEST_SUITE_P(
    Store, AppStateLoad,
    ::testing::Values(
        LoadCase{"Missing", "", {}, true, M::onDevice},
        LoadCase{"EmptyObject", "{}", {}, true, M::onDevice},
        LoadCase{"Garbage", "not json at all {", {}, true, M::onDevice},
        LoadCase{"NotAnObject", "[1,2]", {}, true, M::onDevice},
        LoadCase{"AllThree", R"({"selectedDeviceIDs":["M#1:2","K#3:4"],"isEnabled":false,"blockMode":"always"})",
                 set({"M#1:2", "K#3:4"}), false, M::always},
        LoadCase{"OneElementSelection", R"({"selectedDeviceIDs":["M#1:2"]})", set({"M#1:2"}), true, M::onDevice},
        LoadCase{"RepeatedTextOnce", R"({"selectedDeviceIDs":["M#1:2","M#1:2"]})", set({"M#1:2"}), true, M::onDevice},
        LoadCase{"NumberDiscardsWhole", R"({"selectedDeviceIDs":["M#1:2",5,"K#3:4"]})", {}, true, M::onDevice},
        LoadCase{"NestedArrayDiscardsWhole", R"({"selectedDeviceIDs":["M#1:2",["x"]]})", {}, true, M::onDevice},
        LoadCase{"SelectionNotArray", R"({"selectedDeviceIDs":"M#1:2"})", {}, true, M::onDevice},
        LoadCase{"ModeOtherCase", R"({"blockMode":"Always"})", {}, true, M::onDevice},
        LoadCase{"ModeUnknownWord", R"({"blockMode":"on"})", {}, true, M::onDevice},
        LoadCase{"ModeNotText", R"({"blockMode":1})", {}, true, M::onDevice},
        LoadCase{"ModeOnDevice", R"({"blockMode":"onDevice"})", {}, true, M::onDevice},
        LoadCase{"EnabledNumberZero", R"({"isEnabled":0})", {}, false, M::onDevice},
        LoadCase{"EnabledNull", R"({"isEnabled":null})", {}, false, M::onDevice},
        LoadCase{"EnabledTextTrue", R"({"isEnabled":"true"})", {}, true, M::onDevice}),
    [](const auto& info) { return std::string(info.param.name); });

struct InUseCase {
  const char* name;
  QByteArray file;
  bool onlyWhileInUse;
  double minutes;
  friend std::ostream& operator<<(std::ostream& os, const InUseCase& c) { return os << c.name; }
};

class AppStateInUseLoad : public ::testing::TestWithParam<InUseCase> {};

TEST_P(AppStateInUseLoad, LoadsOrFallsBack) {
  const InUseCase& c = GetParam();
  // No file here: the store is built straight from the case's bytes.
  AppState state(SettingsStore::inMemory(c.file));
  EXPECT_EQ(state.onlyWhileInUse.get(), c.onlyWhileInUse);
  EXPECT_DOUBLE_EQ(state.inUseMinutes.get(), c.minutes);
}

// Defaults are onlyWhileInUse false and 10 minutes. Minutes are kept only within (0, 60],
// fractions included: 61, 0 and -5 each give 10. In TextFallsBack, the text "5" falls back to 10,
// while "yes" still reads as true.
INSTANTIATE_TEST_SUITE_P(
    Store, AppStateInUseLoad,
    ::testing::Values(InUseCase{"WithoutTheKeysAsBefore", R"({"blockMode":"onDevice"})", false, 10.0},
                      InUseCase{"OnWithMinutes", R"({"onlyWhileInUse":true,"inUseMinutes":25})", true, 25.0},
                      InUseCase{"AFractionForTests", R"({"onlyWhileInUse":true,"inUseMinutes":0.25})", true, 0.25},
                      InUseCase{"SixtyIsTheMost", R"({"inUseMinutes":60})", false, 60.0},
                      InUseCase{"AboveSixtyFallsBack", R"({"inUseMinutes":61})", false, 10.0},
                      InUseCase{"ZeroFallsBack", R"({"inUseMinutes":0})", false, 10.0},
                      InUseCase{"NegativeFallsBack", R"({"inUseMinutes":-5})", false, 10.0},
                      InUseCase{"TextFallsBack", R"({"onlyWhileInUse":"yes","inUseMinutes":"5"})", true, 10.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppStateStore, SavedSettingsAreReadBackByTheNextLaunch) {
  StoreFile file;
  {
    // Scoped, so this state is destroyed before the file is read and before the next launch is
    // simulated.
    AppState state(SettingsStore::atPath(file.path()));
    state.selectedIDs = set({"Mouse#1133:49271"});
    state.saveSelected();
    state.mode = M::always;
    state.saveMode();
    // isEnabled is written through the store directly, not through the observable. Reading false
    // back proves the loader reads this key.
    state.defaults().setBool(false, AppState::kEnabled);
    state.onlyWhileInUse = true;
    state.inUseMinutes = 5;
    state.saveInUse();
    // Flushes the store, so the JSON checks below see every saved key.
    state.defaults().sync();
  }
  const QJsonObject json = file.readJson();
  EXPECT_EQ(json.value("selectedDeviceIDs").toArray(), QJsonArray({"Mouse#1133:49271"}));
  EXPECT_EQ(json.value("blockMode").toString(), "always");
  EXPECT_EQ(json.value("isEnabled"), QJsonValue(false));
  EXPECT_EQ(json.value("onlyWhileInUse"), QJsonValue(true));
  EXPECT_EQ(json.value("inUseMinutes"), QJsonValue(5));

  AppState next(SettingsStore::atPath(file.path()));
  EXPECT_EQ(next.selectedIDs.get(), set({"Mouse#1133:49271"}));
  EXPECT_EQ(next.mode.get(), M::always);
  EXPECT_FALSE(next.isEnabled.get());
  EXPECT_TRUE(next.onlyWhileInUse.get());
  EXPECT_DOUBLE_EQ(next.inUseMinutes.get(), 5.0);
}

TEST(AppStateObservable, NotifiesObjectThenSubscribersThenStores) {
  StoreFile file;
  AppState state(SettingsStore::atPath(file.path()));
  std::vector<std::string> events;

  auto owc = state.objectWillChange.subscribe([&] {
    events.push_back("object, stored=" + std::to_string(state.isEnabled.get()));
  });
  // `subscribe` delivers the current value at once. `subscribeChanges` waits for the next
  // assignment.
  auto first = state.isEnabled.subscribe([&](bool v) {
    events.push_back("first " + std::to_string(v) + ", stored=" + std::to_string(state.isEnabled.get()));
  });
  auto second = state.isEnabled.subscribeChanges([&](bool v) {
    events.push_back("second " + std::to_string(v) + ", stored=" + std::to_string(state.isEnabled.get()));
  });
  // The plain subscription got the current value at once; the other did not.
  ASSERT_EQ(events, std::vector<std::string>{"first 1, stored=1"});
  events.clear();

  state.isEnabled = false;
  // Every callback still sees stored=1. Notification runs before the new value is stored, and
  // `objectWillChange` comes before the value subscribers.
  EXPECT_EQ(events, (std::vector<std::string>{"object, stored=1", "first 0, stored=1", "second 0, stored=1"}));
  EXPECT_FALSE(state.isEnabled.get());

  // Writing the stored value again still notifies everyone.
  events.clear();
  // Assigning an equal value is not filtered out: all three callbacks run again.
  state.isEnabled = false;
  EXPECT_EQ(events.size(), 3u);

  // A cancelled subscription hears nothing more; the others still do.
  events.clear();
  first.cancel();
  state.isEnabled = true;
  EXPECT_EQ(events, (std::vector<std::string>{"object, stored=0", "second 1, stored=0"}));
}

TEST(AppStateObservable, SubscriberMayCancelAnotherDuringDelivery) {
  StoreFile file;
  AppState state(SettingsStore::atPath(file.path()));
  int laterCalls = 0;
  // Declared before the first subscription, because that callback captures it by reference. It is
  // assigned only afterwards.
  Cancellable later;
  auto earlier = state.mode.subscribeChanges([&](M) { later.cancel(); });
  later = state.mode.subscribeChanges([&](M) { ++laterCalls; });
  // During delivery, the earlier subscriber cancels `later` before `later` is reached. The second
  // assignment shows it stays cancelled.
  state.mode = M::always;
  state.mode = M::onDevice;
  EXPECT_EQ(laterCalls, 0);
}

// True only when some id is both selected and listed as connected in `devices`.
TEST(AppStateDevices, AnySelectedConnected) {
  StoreFile file;
  AppState state(SettingsStore::atPath(file.path()));
  state.selectedIDs = set({"A#1:1"});
  EXPECT_FALSE(state.anySelectedConnected());
  state.devices = {{"B#2:2", "B", true}, {"A#1:1", "A", false}};
  EXPECT_FALSE(state.anySelectedConnected()) << "selected but disconnected, connected but unselected";
  state.devices = {{"B#2:2", "B", true}, {"A#1:1", "A", true}};
  // A#1:1 is now both selected and connected.
  EXPECT_TRUE(state.anySelectedConnected());
}

}  // namespace
