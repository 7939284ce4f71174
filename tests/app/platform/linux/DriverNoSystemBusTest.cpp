// Without a system bus the driver check answers "not active" at once, with one log line, and
// activation leaves one log line and nothing else.
#include "LogLines.h"

#include "app/platform/DriverActivator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <optional>

TEST(DriverWithoutSystemBus, CountsAsNotActiveAndLogsOnce) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", qPrintable("unix:path=" + dir.filePath("no-bus")), 1);
  int argc = 1;
  char name[] = "trevlo-test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  LogLines log;
  std::optional<bool> answer;
  DriverActivator::checkActive([&](bool active) { answer = active; });
  EXPECT_FALSE(answer.has_value());  // never from inside the call
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
  EXPECT_EQ(answer, false);
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("trevlo: системная шина D-Bus недоступна: "))) << log.lines[0].toStdString();

  log.lines.clear();
  DriverActivator::activate(true);
  QCoreApplication::processEvents();
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("trevlo: системная шина D-Bus недоступна: ")));
}
