#include "UdevHIDSource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <ostream>

#include "HIDMonitor.h"
#include "L10n.h"

namespace {

void ensureApp() {
  static int argc = 1;
  static char name[] = "trevlo-tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Properties as the kernel writes them into a uevent (and udev reports them), one "NAME=value" a line.
QMap<QByteArray, QByteArray> uevent(const char* text) {
  QMap<QByteArray, QByteArray> props;
  for (const QByteArray& line : QByteArray(text).split('\n')) {
    const qsizetype eq = line.indexOf('=');
    if (eq > 0) props.insert(line.left(eq), line.mid(eq + 1));
  }
  return props;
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
  const HIDInterfaceRef ref =
      hidInterfaceFromUdev(c.sysname, QByteArray("/sys/devices/x/") + c.sysname, uevent(c.properties));
  QString expected = c.key;
  expected.replace("?", L10n::s("device.unknown"));
  EXPECT_EQ(HIDMonitor::userKey(ref), expected);
  EXPECT_EQ(ref.identity, c.identity);
}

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
        UeventCase{"NumberTooLong", "0003:0000:0000.0004", "HID_ID=0003:100000000:00000001\nHID_NAME=Pad", "Pad#0:1", 4},
        UeventCase{"Nothing", "0003:0000:0000.0005", "", "?#0:0", 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdevIdentity, NameWithoutKernelNumberFallsBackToThePath) {
  const auto a = hidInterfaceFromUdev("null", "/sys/devices/virtual/mem/null", {});
  const auto b = hidInterfaceFromUdev("zero", "/sys/devices/virtual/mem/zero", {});
  EXPECT_NE(a.identity, b.identity);
  EXPECT_EQ(a.identity, hidInterfaceFromUdev("null", "/sys/devices/virtual/mem/null", {}).identity);
  EXPECT_EQ(hidInterfaceFromUdev("0003:046D:C077.zz", "/p", {}).identity,
            hidInterfaceFromUdev("other", "/p", {}).identity);
}

// The real source: every device of a subsystem present at start is reported once. The machine may
// have no HID device at all, so the check uses the "mem" class (null, zero, ...), which every Linux
// system has.
TEST(UdevSource, ReportsThePresentDevicesAtStart) {
  ensureApp();
  const QStringList expected = QDir("/sys/class/mem").entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
  ASSERT_FALSE(expected.isEmpty());
  QSet<quint64> identities;
  int reports = 0;
  UdevHIDSource source("mem");
  source.start([&](const HIDInterfaceRef& d) { ++reports, identities.insert(d.identity); }, [](const HIDInterfaceRef&) {});
  EXPECT_EQ(reports, expected.size());
  EXPECT_EQ(identities.size(), expected.size()) << "each present device has its own identity";
}

// Arrivals and removals through the kernel's own uevents, the stream used where no udev daemon
// runs. A synthetic uevent of the "hid" bus object (subsystem "bus") stands in for a device: it
// changes nothing in the kernel, and only root may ask for one.
TEST(UdevSource, KernelEventsReportArrivalAndRemoval) {
  ensureApp();
  QFile trigger("/sys/bus/hid/uevent");
  if (::geteuid() != 0 || !QFile::exists(trigger.fileName())) GTEST_SKIP() << "needs root and /sys/bus/hid";

  QList<quint64> matched, removed;
  UdevHIDSource source("bus", UdevHIDSource::Events::kernel);
  source.start([&](const HIDInterfaceRef& d) { matched << d.identity; },
               [&](const HIDInterfaceRef& d) { removed << d.identity; });
  ASSERT_TRUE(source.usesKernelEvents());
  matched.clear();  // whatever the enumeration found
  const quint64 identity = hidInterfaceFromUdev("hid", "/sys/bus/hid", {}).identity;

  ASSERT_TRUE(trigger.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
  ASSERT_EQ(trigger.write("add"), 3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return matched.contains(identity); }, 5000));
  ASSERT_EQ(trigger.write("remove"), 6);
  ASSERT_TRUE(QTest::qWaitFor([&] { return removed.contains(identity); }, 5000));
  EXPECT_EQ(matched.count(identity), 1);
}

TEST(UdevSource, ChoosesKernelEventsExactlyWhenNoUdevDaemonRuns) {
  ensureApp();
  UdevHIDSource source;
  source.start([](const HIDInterfaceRef&) {}, [](const HIDInterfaceRef&) {});
  EXPECT_EQ(source.usesKernelEvents(), !QFile::exists("/run/udev/control"));
}

}  // namespace
