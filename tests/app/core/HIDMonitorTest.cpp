/*
 * Tests HIDMonitor, which turns interface arrivals and removals from a source into one record per
 * user key (product#vendor:product) and publishes the whole sorted list through
 * `onDevicesChanged`. The fixture's factory hands the monitor a FakeSource and keeps a raw pointer
 * to it, so tests can drive events directly. Arrivals, and removals that leave an interface,
 * publish synchronously. Removing a key's last interface starts a grace timer on the Qt event
 * loop, which later publishes the device as disconnected unless an arrival comes first. Gone
 * devices stay listed, sorted after connected ones.
 */
#include "HIDMonitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "L10n.h"
#include "QtTestSupport.h"

// Lets gtest print device records readably in failure messages.
void PrintTo(const HIDDeviceInfo& d, std::ostream* os) {
  *os << "{" << d.id.toStdString() << ", " << d.name.toStdString() << ", " << (d.connected ? "connected" : "gone") << "}";
}

namespace {

// Short grace, so tests that wait for it finish quickly.
constexpr double kGrace = 0.05;

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    ensureApp();
    // The monitor owns the source through the returned unique_ptr. `source` only borrows it, for
    // the monitor's lifetime.
    monitor = std::make_unique<HIDMonitor>([this] {
      auto s = std::make_unique<FakeSource>();
      source = s.get();
      return s;
    });
    monitor->disconnectGrace = kGrace;
    // Set before `start()`, so every published list is captured in order.
    monitor->onDevicesChanged = [this](const QList<HIDDeviceInfo>& list) { lists.push_back(list); };
    monitor->start();
  }

  // Waits until the list count reaches `n` (grace periods end on the event loop).
  ::testing::AssertionResult waitForLists(size_t n) {
    // `qWaitFor` processes events while waiting, which lets grace timers fire. It gives up after
    // 5000 ms.
    if (QTest::qWaitFor([&] { return lists.size() >= n; }, 5000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "only " << lists.size() << " lists published, waited for " << n;
  }

  // Lets every grace period started so far run out: starts one more for a throw-away device and
  // waits for it; the timers are precise and fire in the order they were started.
  void letEarlierGracesEnd() {
    // Its numbers differ from every device the tests use, so its key cannot merge with theirs.
    const auto marker = hidInterface(0xFFFF, "zz marker", 9999, 9999);
    source->arrive(marker);
    source->remove(marker);
    const QString key = HIDMonitor::userKey(marker);
    // Only the end of the marker's grace can publish it disconnected, so reaching that list means
    // every earlier grace has run out.
    ASSERT_TRUE(QTest::qWaitFor([&] {
      for (const auto& d : lists.back())
        if (d.id == key && !d.connected) return true;
      return false;
    }, 5000));
  }

  // Returns a pointer into `list`, valid while that list is unchanged. Returns nullptr when the id
  // is absent.
  static const HIDDeviceInfo* find(const QList<HIDDeviceInfo>& list, const QString& id) {
    for (const auto& d : list)
      if (d.id == id) return &d;
    return nullptr;
  }

  std::unique_ptr<HIDMonitor> monitor;
  FakeSource* source = nullptr;
  // Every published list in order, so `size()` counts publications.
  std::vector<QList<HIDDeviceInfo>> lists;
};

// Key built from the name and ids 76 and 617 used in `hidInterface` below.
const QString kMouseKey = "Wireless Mouse#76:617";

TEST_F(MonitorTest, TwoInterfacesOfOneDeviceAreOneRecordUntilGraceAfterTheLast) {
  source->arrive(hidInterface(1, "Wireless Mouse", 76, 617));
  source->arrive(hidInterface(2, "Wireless Mouse", 76, 617));
  // Each arrival published once, and the two interfaces merged into one record.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists.back(), (QList<HIDDeviceInfo>{{kMouseKey, "Wireless Mouse", true}}));

  source->remove(hidInterface(1, "Wireless Mouse", 76, 617));
  ASSERT_EQ(lists.size(), 3u) << "a removal that leaves an interface publishes at once";
  EXPECT_EQ(lists.back(), (QList<HIDDeviceInfo>{{kMouseKey, "Wireless Mouse", true}}));

  source->remove(hidInterface(2, "Wireless Mouse", 76, 617));
  EXPECT_EQ(lists.size(), 3u) << "the last interface's removal publishes nothing at once";
  ASSERT_TRUE(waitForLists(4));
  EXPECT_EQ(lists.back(), (QList<HIDDeviceInfo>{{kMouseKey, "Wireless Mouse", false}}));
}

// Trace: arrival 1 publishes (1). Removal 1 is the last interface, so nothing is published.
// Arrival 7 cancels the grace and publishes (2). The marker's arrival (3) and its grace end (4)
// follow.
TEST_F(MonitorTest, ReturnWithinGraceNeverShowsTheDeviceGone) {
  source->arrive(hidInterface(1, "Wireless Mouse", 76, 617));
  source->remove(hidInterface(1, "Wireless Mouse", 76, 617));
  source->arrive(hidInterface(7, "Wireless Mouse", 76, 617));  // back, as a new interface
  ASSERT_EQ(lists.size(), 2u);
  letEarlierGracesEnd();
  EXPECT_EQ(lists.size(), 4u) << "the cancelled grace published nothing; the marker's arrival and end did";
  for (const auto& list : lists) {
    const HIDDeviceInfo* mouse = find(list, kMouseKey);
    ASSERT_NE(mouse, nullptr);
    EXPECT_TRUE(mouse->connected);
  }
}

TEST_F(MonitorTest, TwoUnitsOfOneModelStayConnectedUntilBothHaveGone) {
  source->arrive(hidInterface(1, "Wireless Mouse", 76, 617));
  source->arrive(hidInterface(2, "Wireless Mouse", 76, 617));
  source->remove(hidInterface(1, "Wireless Mouse", 76, 617));
  letEarlierGracesEnd();
  EXPECT_TRUE(find(lists.back(), kMouseKey)->connected) << "the second unit is still there";

  source->remove(hidInterface(2, "Wireless Mouse", 76, 617));
  const size_t before = lists.size();
  ASSERT_TRUE(waitForLists(before + 1));
  // The marker stays listed as gone, so the final list holds two records.
  EXPECT_EQ(lists.back().size(), 2u) << "one record for the model, plus the marker";
  EXPECT_FALSE(find(lists.back(), kMouseKey)->connected);
}

TEST_F(MonitorTest, GoneDeviceStaysListedAndReturnsUnderTheSameKey) {
  source->arrive(hidInterface(1, "Wireless Mouse", 76, 617));
  source->remove(hidInterface(1, "Wireless Mouse", 76, 617));
  ASSERT_TRUE(waitForLists(2));

  source->arrive(hidInterface(2, "Keyboard", 1133, 49971));
  // Connected devices sort before gone ones, so the keyboard comes first.
  EXPECT_EQ(lists.back(), (QList<HIDDeviceInfo>{{"Keyboard#1133:49971", "Keyboard", true},
                                                {kMouseKey, "Wireless Mouse", false}}));

  source->arrive(hidInterface(3, "Wireless Mouse", 76, 617));
  // The mouse comes back as the same record, now connected, with no second entry.
  EXPECT_EQ(lists.back(), (QList<HIDDeviceInfo>{{"Keyboard#1133:49971", "Keyboard", true},
                                                {kMouseKey, "Wireless Mouse", true}}));
}

TEST_F(MonitorTest, RemovalOfAnUnknownInterfaceChangesNothing) {
  source->arrive(hidInterface(1, "Wireless Mouse", 76, 617));
  // Interface 99 never arrived, so there is no publish and no grace.
  source->remove(hidInterface(99, "Wireless Mouse", 76, 617));
  EXPECT_EQ(lists.size(), 1u);
  letEarlierGracesEnd();
  EXPECT_TRUE(find(lists.back(), kMouseKey)->connected) << "no grace was started for the mouse";
}

TEST_F(MonitorTest, ConnectedFirstThenNamesIgnoringCaseAndAccents) {
  source->arrive(hidInterface(1, "Aardvark Pad", 1, 1));
  source->remove(hidInterface(1, "Aardvark Pad", 1, 1));
  ASSERT_TRUE(waitForLists(2));
  source->arrive(hidInterface(2, "Zebra Keys", 2, 2));
  source->arrive(hidInterface(3, "Basic Mouse", 3, 3));
  source->arrive(hidInterface(4, QString::fromUtf8("Émile Trackball"), 4, 4));
  source->arrive(hidInterface(5, "apple mouse", 5, 5));
  QStringList order;
  for (const auto& d : lists.back()) order << d.name;
  // Aardvark Pad is gone, so it sorts last. "apple" comes before "Basic" regardless of case, and
  // "Émile" sorts as if it were "Emile".
  EXPECT_EQ(order, (QStringList{"apple mouse", "Basic Mouse", QString::fromUtf8("Émile Trackball"), "Zebra Keys",
                                "Aardvark Pad"}));
}

TEST_F(MonitorTest, CaseAloneNeverDecidesTheOrder) {
  for (const bool upperFirst : {true, false}) {
    const HIDDeviceInfo upper{"a", "MOUSE", true}, lower{"b", "mouse", true};
    QList<HIDDeviceInfo> list = upperFirst ? QList<HIDDeviceInfo>{upper, lower} : QList<HIDDeviceInfo>{lower, upper};
    const QList<HIDDeviceInfo> before = list;
    // Names equal apart from case compare equal, and the sort keeps their input order both ways.
    monitor->sortForDisplay(list);
    EXPECT_EQ(list, before);
  }
}

TEST_F(MonitorTest, ADestroyedMonitorIsNeverCalledByItsPendingGrace) {
  int calls = 0;
  monitor->onDevicesChanged = [&](const QList<HIDDeviceInfo>&) { ++calls; };
  source->arrive(hidInterface(1, "Wireless Mouse", 76, 617));
  source->remove(hidInterface(1, "Wireless Mouse", 76, 617));
  // The arrival published; the final removal only started a grace.
  ASSERT_EQ(calls, 1);
  // Destroys the monitor while its grace is still pending.
  monitor.reset();

  // A second monitor whose grace starts later shows that the first one's would have run out.
  FakeSource* other = nullptr;
  HIDMonitor second([&] {
    auto s = std::make_unique<FakeSource>();
    other = s.get();
    return s;
  });
  second.disconnectGrace = kGrace;
  int secondCalls = 0;
  second.onDevicesChanged = [&](const QList<HIDDeviceInfo>&) { ++secondCalls; };
  second.start();
  other->arrive(hidInterface(1, "Wireless Mouse", 76, 617));
  other->remove(hidInterface(1, "Wireless Mouse", 76, 617));
  // The second grace started later and has ended, so the first one's would have too. `calls`
  // staying at 1 shows it never reached the callback.
  ASSERT_TRUE(QTest::qWaitFor([&] { return secondCalls == 2; }, 5000));
  EXPECT_EQ(calls, 1);
}

struct KeyCase {
  const char* name;
  QVariantMap properties;
  QString key;  // "?" stands for the localised "device.unknown"
  friend std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }
};

class UserKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(UserKey, FormsProductHashVendorColonProduct) {
  const KeyCase& c = GetParam();
  QString expected = c.key;
  expected.replace("?", L10n::s("device.unknown"));
  // Builds an interface with id 1 and the case's properties.
  EXPECT_EQ(HIDMonitor::userKey({1, c.properties}), expected);
}

// A missing or non-text Product gives the unknown name. A missing or non-numeric id gives 0, and
// numbers given as text also give 0. Ids print in decimal: 0xFFFFFFFF prints as 4294967295 and
// 0xC077 as 49271.
INSTANTIATE_TEST_SUITE_P(
    Table, UserKey,
    ::testing::Values(
        KeyCase{"Complete", {{"Product", "Wireless Mouse"}, {"VendorID", 76}, {"ProductID", 617}}, "Wireless Mouse#76:617"},
        KeyCase{"NothingKnown", {}, "?#0:0"},
        KeyCase{"NameOnly", {{"Product", "Pad"}}, "Pad#0:0"},
        KeyCase{"NameNotText", {{"Product", 5}, {"VendorID", 1}, {"ProductID", 2}}, "?#1:2"},
        KeyCase{"NumbersAsText", {{"Product", "Pad"}, {"VendorID", "76"}, {"ProductID", "x"}}, "Pad#0:0"},
        KeyCase{"LargeNumbers", {{"Product", "Pad"}, {"VendorID", 0xFFFFFFFFull}, {"ProductID", 0xC077}}, "Pad#4294967295:49271"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, DeviceWithoutPropertiesIsListedUnderTheUnknownName) {
  source->arrive({1, {}});
  const QString unknown = L10n::s("device.unknown");
  // With no properties, the name is the unknown text and both ids are 0.
  EXPECT_EQ(lists.back(), (QList<HIDDeviceInfo>{{unknown + "#0:0", unknown, true}}));
}

}  // namespace
