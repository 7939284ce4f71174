#include "ActivityFileSource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <vector>

#include "L10n.h"
#include "core/QtTestSupport.h"

namespace {

namespace activity_file = trevlo::activity_file;

TEST(ActivityFileSourceLines, MapToTheKeysTheMonitorGivesDevices) {
  const DeviceActivity activity = ActivityFileSource::fromEntries({
      {1700000000, "0003:0000046D:0000C077", "Logitech USB Optical Mouse"},
      // The same model on another bus, used later: one key, the newest time.
      {1700000300, "0005:0000046D:0000C077", "Logitech USB Optical Mouse"},
      {1700000100, "0003:0000046D:0000C077", "Logitech USB Receiver Mouse"},
      {1700000200, "0003:00001234:00005678", ""},
  });
  EXPECT_TRUE(activity.known);
  EXPECT_EQ(activity.lastInput, (QHash<QString, qint64>{
                                    {"Logitech USB Optical Mouse#1133:49271", 1700000300},
                                    {"Logitech USB Receiver Mouse#1133:49271", 1700000100},
                                    {L10n::s("device.unknown") + "#4660:22136", 1700000200},
                                }));
}

// A directory like /run/trevlo inside a temporary one, and the reports of a source on its file.
class ActivityFileSourceTest : public ::testing::Test {
protected:
  ActivityFileSourceTest() { ensureApp(); }

  QString directory() const { return root.filePath("trevlo"); }
  QString file() const { return directory() + "/activity"; }

  void start() {
    source = std::make_unique<ActivityFileSource>(file().toStdString(), ::getuid());
    source->start([this](const DeviceActivity& a) { reports.push_back(a); });
  }

  // Writes the file as trevlo-activity does: a new file beside it, renamed over it.
  void writeFile(const QByteArray& text) {
    const QString temporary = directory() + "/.activity.new";
    QFile f(temporary);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(text), text.size());
    f.close();
    ASSERT_EQ(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(file()).constData()), 0);
  }

  bool waitForReports(size_t count) {
    return QTest::qWaitFor([&] { return reports.size() >= count; }, 5000);
  }

  static DeviceActivity known(std::initializer_list<std::pair<QString, qint64>> lines) {
    return {true, QHash<QString, qint64>(lines)};
  }

  QTemporaryDir root;
  std::unique_ptr<ActivityFileSource> source;
  std::vector<DeviceActivity> reports;
};

TEST_F(ActivityFileSourceTest, FollowsTheFileAsItIsReplacedRemovedAndItsFolderComesAndGoes) {
  const QString mouse = "Mouse#1:2";
  // No folder yet (the package is not installed): not known, reported before start returns.
  start();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.back(), DeviceActivity{});

  // The folder appears, then the file.
  ASSERT_TRUE(QDir().mkpath(directory()));
  writeFile("1700000000 0003:00000001:00000002 Mouse\n");
  ASSERT_TRUE(waitForReports(2));
  EXPECT_EQ(reports.back(), known({{mouse, 1700000000}}));

  // A newer time replaces the file; the first input after a rest comes this way.
  writeFile("1700000060 0003:00000001:00000002 Mouse\n");
  ASSERT_TRUE(waitForReports(3));
  EXPECT_EQ(reports.back(), known({{mouse, 1700000060}}));

  // The mute flag beside it changes: nothing to report. A replacement with the same lines neither.
  {
    QFile flag(directory() + "/state");
    ASSERT_TRUE(flag.open(QIODevice::WriteOnly));
    flag.write("on");
  }
  writeFile("1700000060 0003:00000001:00000002 Mouse\n");
  // The line after them is reported alone.
  writeFile("1700000060 0003:00000001:00000002 Mouse\n1700000070 0003:00000003:00000004 Pad\n");
  ASSERT_TRUE(waitForReports(4));
  EXPECT_EQ(reports.back(), known({{mouse, 1700000060}, {"Pad#3:4", 1700000070}}));
  EXPECT_EQ(reports.size(), 4u);

  // A file that breaks the grammar is not believed.
  writeFile("soon 0003:00000001:00000002 Mouse\n");
  ASSERT_TRUE(waitForReports(5));
  EXPECT_EQ(reports.back(), DeviceActivity{});

  // The writer stops cleanly: no file, nothing known.
  writeFile("1700000080 0003:00000001:00000002 Mouse\n");
  ASSERT_TRUE(waitForReports(6));
  ASSERT_TRUE(QFile::remove(file()));
  ASSERT_TRUE(waitForReports(7));
  EXPECT_EQ(reports.back(), DeviceActivity{});

  // /run is cleared and the folder made again: the source finds the new folder's file.
  ASSERT_TRUE(QDir(directory()).removeRecursively());
  ASSERT_TRUE(QDir().mkpath(directory()));
  writeFile("1700000090 0003:00000001:00000002 Mouse\n");
  ASSERT_TRUE(waitForReports(8));
  EXPECT_EQ(reports.back(), known({{mouse, 1700000090}}));
}

TEST_F(ActivityFileSourceTest, AFileNotOwnedByTheGivenOwnerIsNotBelieved) {
  ASSERT_TRUE(QDir().mkpath(directory()));
  writeFile("1700000000 0003:00000001:00000002 Mouse\n");
  source = std::make_unique<ActivityFileSource>(file().toStdString(), ::getuid() + 1);
  source->start([this](const DeviceActivity& a) { reports.push_back(a); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports.back().known);
}

} // namespace
