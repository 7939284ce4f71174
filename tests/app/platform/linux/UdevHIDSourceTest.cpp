/*
 * Tests how uevent properties become HID interface references and how the tracker turns a device's
 * events into arrival and removal reports. Each table row is parsed into a property map and only
 * HID_ID and HID_NAME are passed to hidInterfaceFromUdev; the result is checked through
 * HIDMonitor::userKey and its identity. The tracker table replays steps in order and compares the
 * report list as a whole. The last three tests use the machine's real sysfs and skip themselves
 * where it lacks bound devices, root or /sys/bus/hid.
 */
#include "UdevHIDSource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <ostream>
#include <string>
#include <vector>

#include "HIDMonitor.h"
#include "L10n.h"
#include "core/QtTestSupport.h"

namespace {

// The interface of a device whose uevent properties are `text`, one "NAME=value" a line, as the
// kernel writes them (and udev reports them).
HIDInterfaceRef fromUevent(const char* sysname, const char* text) {
  // QMap::insert replaces an existing key, so if a property repeats, the later line wins.
  QMap<QByteArray, QByteArray> props;
  for (const QByteArray& line : QByteArray(text).split('\n')) {
    // Lines with no '=' or with '=' first are dropped; a value may be empty ("HID_UNIQ=" gives an
    // empty value), and a missing key later reads as an empty QByteArray.
    const qsizetype eq = line.indexOf('=');
    if (eq > 0) props.insert(line.left(eq), line.mid(eq + 1));
  }
  // The sysfs path is made up from the sysname; DRIVER, HID_UNIQ, HID_PHYS and MODALIAS never
  // reach the function.
  return hidInterfaceFromUdev(sysname, QByteArray("/sys/devices/x/") + sysname, props.value("HID_ID"),
                              props.value("HID_NAME"));
}

struct UeventCase {
  const char* name;
  const char* sysname;
  const char* properties;
  QString key;  // "?" stands for the localised "device.unknown"
  quint64 identity;
  friend std::ostream& operator<<(std::ostream& os, const UeventCase& c) { return os << c.name; }
};

class Uevent : public ::testing::TestWithParam<UeventCase> {};

TEST_P(Uevent, GivesTheDeviceKeyAndIdentity) {
  const UeventCase& c = GetParam();
  const HIDInterfaceRef ref = fromUevent(c.sysname, c.properties);
  QString expected = c.key;
  // The expected key carries the same localised text the code under test uses, so the rows stay
  // valid in any language.
  expected.replace("?", L10n::s("device.unknown"));
  EXPECT_EQ(HIDMonitor::userKey(ref), expected);
  EXPECT_EQ(ref.identity, c.identity);
}

// Keys are name, '#', then vendor and product in decimal: HID_ID 0003:0000046D:0000C077 gives
// 1133:49271. Identity is the hex number after the sysname's dot: ".000A" gives 10 and ".0FFF"
// gives 4095. Each HID_ID field is judged on its own: "zz" zeroes only the vendor, the nine-digit
// vendor gives 0 while the product 1 stays, and a wrong field count zeroes both.
INSTANTIATE_TEST_SUITE_P(
    Table, Uevent,
    ::testing::Values(
        UeventCase{"UsbMouse", "0003:046D:C077.000A",
                   "DRIVER=hid-generic\nHID_ID=0003:0000046D:0000C077\nHID_NAME=Logitech USB Optical Mouse\n"
                   "HID_PHYS=usb-0000:00:14.0-2/input0\nHID_UNIQ=\nMODALIAS=hid:b0003g0001v0000046Dp0000C077",
                   "Logitech USB Optical Mouse#1133:49271", 10},
        UeventCase{"BluetoothMouse", "0005:004C:0269.0FFF",
                   "DRIVER=magicmouse\nHID_ID=0005:0000004C:00000269\nHID_NAME=Wireless Mouse\nHID_UNIQ=aa:bb:cc:dd:ee:ff",
                   "Wireless Mouse#76:617", 0xFFF},
        UeventCase{"I2cTouchpad", "0018:06CB:CD98.0003",
                   "DRIVER=hid-multitouch\nHID_ID=0018:000006CB:0000CD98\nHID_NAME=SYNA2B31:00 06CB:CD98",
                   "SYNA2B31:00 06CB:CD98#1739:52632", 3},
        UeventCase{"Utf8Name", "0003:1234:5678.0001", "HID_ID=0003:00001234:00005678\nHID_NAME=Souris sans fil \xC3\xA9",
                   QString::fromUtf8("Souris sans fil é#4660:22136"), 1},
        UeventCase{"EmptyName", "0006:1234:5678.0002", "HID_ID=0006:00001234:00005678\nHID_NAME=", "?#4660:22136", 2},
        UeventCase{"NoName", "0006:1234:5678.0002", "HID_ID=0006:00001234:00005678", "?#4660:22136", 2},
        UeventCase{"NoId", "0003:0000:0000.0004", "HID_NAME=Pad", "Pad#0:0", 4},
        UeventCase{"VendorNotHex", "0003:0000:0000.0004", "HID_ID=0003:zz:0000C077\nHID_NAME=Pad", "Pad#0:49271", 4},
        UeventCase{"TooFewFields", "0003:0000:0000.0004", "HID_ID=0003:0000046D\nHID_NAME=Pad", "Pad#0:0", 4},
        UeventCase{"TooManyFields", "0003:0000:0000.0004", "HID_ID=0003:1:2:3\nHID_NAME=Pad", "Pad#0:0", 4},
        UeventCase{"NumberWithPrefixOrSign", "0003:0000:0000.0004", "HID_ID=0003:0x46D:+C077\nHID_NAME=Pad", "Pad#0:0", 4},
        UeventCase{"NumberTooLong", "0003:0000:0000.0004", "HID_ID=0003:100000000:00000001\nHID_NAME=Pad", "Pad#0:1", 4},
        UeventCase{"Nothing", "0003:0000:0000.0005", "", "?#0:0", 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the sysname has no hex number after a dot, the identity comes from the path alone:
// different paths differ, the same path repeats, and the sysname no longer matters.
TEST(UdevIdentity, NameWithoutKernelNumberFallsBackToThePath) {
  const auto a = hidInterfaceFromUdev("null", "/sys/devices/virtual/mem/null", {}, {});
  const auto b = hidInterfaceFromUdev("zero", "/sys/devices/virtual/mem/zero", {}, {});
  EXPECT_NE(a.identity, b.identity);
  EXPECT_EQ(a.identity, hidInterfaceFromUdev("null", "/sys/devices/virtual/mem/null", {}, {}).identity);
  EXPECT_EQ(hidInterfaceFromUdev("0003:046D:C077.zz", "/p", {}, {}).identity,
            hidInterfaceFromUdev("other", "/p", {}, {}).identity);
}

// One device of the table below: its sysname and uevent properties.
struct Dev {
  const char* sysname;
  const char* properties;
  // The reference is rebuilt from the text on each call, so every step sees its own name.
  HIDInterfaceRef ref() const {
    return fromUevent(sysname, properties);
  }
};

// A step: "enumerated", "enumerated unbound" or a uevent action.
struct Step {
  const char* action;
  Dev device;
};

struct TrackerCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> reports;  // "+key" for an arrival, "-key" for a removal
  friend std::ostream& operator<<(std::ostream& os, const TrackerCase& c) { return os << c.name; }
};

class Tracker : public ::testing::TestWithParam<TrackerCase> {};

TEST_P(Tracker, ReportsArrivalsAndRemovals) {
  std::vector<std::string> reports;
  HIDUeventTracker tracker(
      [&](const HIDInterfaceRef& d) { reports.push_back("+" + HIDMonitor::userKey(d).toStdString()); },
      [&](const HIDInterfaceRef& d) { reports.push_back("-" + HIDMonitor::userKey(d).toStdString()); });
  // Steps are replayed in table order; for "enumerated" the bool tells the tracker whether a
  // driver was bound at enumeration.
  for (const Step& step : GetParam().steps) {
    const QByteArray action = step.action;
    if (action == "enumerated") {
      tracker.enumerated(step.device.ref(), true);
    } else if (action == "enumerated unbound") {
      tracker.enumerated(step.device.ref(), false);
    } else {
      tracker.event(action, step.device.ref());
    }
  }
  EXPECT_EQ(reports, GetParam().reports);
}

// A wireless receiver's child: hid-generic's "add" carries the generic name, the driver that binds
// renames it; sysfs then holds the final name.
const Dev kGeneric{"0003:046D:4082.0005", "HID_ID=0003:0000046D:00004082\nHID_NAME=Logitech Wireless Device PID:4082"};
// kFinal has kGeneric's sysname, so both are one device whose name changes when the driver binds.
const Dev kFinal{"0003:046D:4082.0005", "HID_ID=0003:0000046D:00004082\nHID_NAME=Logitech MX Master 3"};
const Dev kMouse{"0003:1234:5678.0001", "HID_ID=0003:00001234:00005678\nHID_NAME=Mouse"};
// kMouse2 has kMouse's ids and name but kernel number 2, so its identity differs while its key is
// the same.
const Dev kMouse2{"0003:1234:5678.0002", "HID_ID=0003:00001234:00005678\nHID_NAME=Mouse"};

// Only a bound device is reported, from a bind or a bound enumeration; an "add" alone reports
// nothing. A second bind under the same name is not reported again. A new name on a reported
// device gives the old key's removal, then the new key's arrival. "remove" reports a removal even
// without a preceding unbind.
INSTANTIATE_TEST_SUITE_P(
    Table, Tracker,
    ::testing::Values(
        TrackerCase{"RenamedWhilePluggedIn",
                    {{"add", kGeneric}, {"bind", kFinal}, {"unbind", kFinal}, {"remove", kFinal}},
                    {"+Logitech MX Master 3#1133:16514", "-Logitech MX Master 3#1133:16514"}},
        TrackerCase{"RenamedDevicePresentAtLaunch", {{"enumerated", kFinal}}, {"+Logitech MX Master 3#1133:16514"}},
        TrackerCase{"EnumeratedInTheMiddleOfItsProbe",
                    {{"enumerated", kGeneric}, {"bind", kFinal}},
                    {"+Logitech Wireless Device PID:4082#1133:16514", "-Logitech Wireless Device PID:4082#1133:16514",
                     "+Logitech MX Master 3#1133:16514"}},
        TrackerCase{"SeenByTheEnumerationAndItsBindEvent", {{"enumerated", kMouse}, {"bind", kMouse}}, {"+Mouse#4660:22136"}},
        TrackerCase{"UnboundAtLaunchThenBound",
                    {{"enumerated unbound", kMouse}, {"add", kMouse}, {"bind", kMouse}},
                    {"+Mouse#4660:22136"}},
        TrackerCase{"RemovedWithoutUnbind", {{"bind", kMouse}, {"remove", kMouse}}, {"+Mouse#4660:22136", "-Mouse#4660:22136"}},
        TrackerCase{"TwoInterfacesOneLeaves",
                    {{"bind", kMouse}, {"bind", kMouse2}, {"change", kMouse}, {"unbind", kMouse2}},
                    {"+Mouse#4660:22136", "+Mouse#4660:22136", "-Mouse#4660:22136"}},
        TrackerCase{"NeverBoundLeavesNothing", {{"add", kMouse}, {"remove", kMouse}}, {}},
        TrackerCase{"ReboundAfterUnbind",
                    {{"bind", kGeneric}, {"unbind", kGeneric}, {"bind", kFinal}},
                    {"+Logitech Wireless Device PID:4082#1133:16514", "-Logitech Wireless Device PID:4082#1133:16514",
                     "+Logitech MX Master 3#1133:16514"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The real source: every device of a subsystem present at start with a driver bound is reported
// once, and no other. The machine may have no HID device at all, so the check uses the platform
// bus, which has bound and unbound devices on most machines.
TEST(UdevSource, ReportsThePresentBoundDevicesAtStart) {
  ensureApp();
  const QDir bus("/sys/bus/platform/devices");
  int bound = 0;
  // A platform device counts as bound when its directory holds a "driver" entry.
  for (const QString& name : bus.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
    if (QFile::exists(bus.filePath(name + "/driver"))) ++bound;
  }
  if (bound == 0) GTEST_SKIP() << "no platform device with a driver here";
  QSet<quint64> identities;
  int reports = 0;
  // The reports are checked right after start returns, so the test expects start to report the
  // present devices before returning.
  UdevHIDSource source("platform");
  // The comma expression both counts the report and records the identity.
  source.start([&](const HIDInterfaceRef& d) { ++reports, identities.insert(d.identity); }, [](const HIDInterfaceRef&) {});
  EXPECT_EQ(reports, bound);
  // Equal counts show that no two bound devices share an identity and none is reported twice.
  EXPECT_EQ(identities.size(), bound) << "each present device has its own identity";
}

// Arrivals and removals through the kernel's own uevents, the stream used where no udev daemon
// runs. Synthetic "bind" and "unbind" uevents of the "hid" bus object (subsystem "bus") stand in
// for a device: they change nothing in the kernel, and only root may ask for one.
TEST(UdevSource, KernelEventsReportArrivalAndRemoval) {
  ensureApp();
  QFile trigger("/sys/bus/hid/uevent");
  if (::geteuid() != 0 || !QFile::exists(trigger.fileName())) GTEST_SKIP() << "needs root and /sys/bus/hid";

  QList<quint64> matched, removed;
  // The "bus" subsystem matches the bus object itself, and Events::kernel asks for the kernel's
  // uevent stream instead of udev's.
  UdevHIDSource source("bus", UdevHIDSource::Events::kernel);
  source.start([&](const HIDInterfaceRef& d) { matched << d.identity; },
               [&](const HIDInterfaceRef& d) { removed << d.identity; });
  ASSERT_TRUE(source.usesKernelEvents());
  // Devices found by the enumeration are cleared, so only the triggered event can add this
  // identity.
  matched.clear();  // whatever the enumeration found
  // "hid" has no kernel number, so this identity comes from the path, as the test above shows.
  const quint64 identity = hidInterfaceFromUdev("hid", "/sys/bus/hid", {}, {}).identity;

  // Unbuffered makes each write go straight to the sysfs file as one uevent request.
  ASSERT_TRUE(trigger.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
  ASSERT_EQ(trigger.write("bind"), 4);
  ASSERT_TRUE(QTest::qWaitFor([&] { return matched.contains(identity); }, 5000));
  ASSERT_EQ(trigger.write("unbind"), 6);
  ASSERT_TRUE(QTest::qWaitFor([&] { return removed.contains(identity); }, 5000));
  // The bind must be reported once, not once by the enumeration and again by the event.
  EXPECT_EQ(matched.count(identity), 1);
}

TEST(UdevSource, ChoosesKernelEventsExactlyWhenNoUdevDaemonRuns) {
  ensureApp();
  UdevHIDSource source;
  source.start([](const HIDInterfaceRef&) {}, [](const HIDInterfaceRef&) {});
  // The udev control socket's presence stands for a running udev daemon; the source must use
  // kernel events exactly when it is absent.
  EXPECT_EQ(source.usesKernelEvents(), !QFile::exists("/run/udev/control"));
}

}  // namespace
