/*
 * Tests how the driver's state is read and how its activation is started. One path reads the
 * status tool's output for a line naming the identifier; another asks a systemctl-like script
 * "is-active" and then "is-enabled" about the unit; activation runs the manager program with a
 * systemctl command, and a missing or unstartable program leaves one log line. The tests change
 * the process-wide DriverActivator::tools() and DriverSetup's next answer, so the fixture saves
 * and restores both, and one offscreen QApplication is created before any test runs.
 */
#include "LogLines.h"

#include "app/platform/linux/DriverSystemd.h"
#include "app/system/DriverActivator.h"
#include "app/system/DriverSetup.h"
#include "app/ui/L10n.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

namespace {

// A QApplication on the offscreen platform, so the dialog code could run if it were reached.
class OffscreenApp : public ::testing::Environment {
 public:
  // The variable has to be set before QApplication is constructed, because Qt picks its platform
  // during construction; with it set, no display server is needed.
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = new QApplication(argc_, argv_);
  }
  void TearDown() override { delete app_; }

 private:
  QApplication* app_ = nullptr;
  // QApplication keeps referring to argc and argv after construction, so they live as long as this
  // object rather than as locals in SetUp; the name buffer is writable because argv holds char*,
  // and "trevlo-test" plus its terminator fits in 16.
  int argc_ = 1;
  char name_[16] = "trevlo-test";
  char* argv_[2] = {name_, nullptr};
};
// Registered during static initialization, so the environment exists before the first test; gtest
// owns the object and calls SetUp and TearDown around the whole run.
const auto* const env = ::testing::AddGlobalTestEnvironment(new OffscreenApp);

const QByteArray kIdentifier = "org.pqrs.Karabiner-DriverKit-VirtualHIDDevice";

TEST(StatusLineRule, NeedsIdentifierAndBothWordsOnOneLine) {
  struct Case {
    const char* name;
    QByteArray output;
    bool active;
  };
  // Active only when the identifier and both words "activated" and "enabled" share one line, in
  // either order and with exact case; every other case, including empty output and a line ending
  // in bytes that are not valid UTF-8, must give false.
  const Case cases[] = {
      {"all three on one line",
       "1 extension(s)\n--- com.apple.system_extension.driver_extension\nenabled\tactive\tteamID\tbundleID "
       "(version)\tname\t[state]\n*\t*\tG43BCU2T37\t" + kIdentifier +
           " (1.8.0/1.8.0)\t" + kIdentifier + "\t[activated enabled]\n",
       true},
      {"words in another order, no line end", "[enabled activated] " + kIdentifier, true},
      {"activated without enabled", kIdentifier + " [activated waiting for user]\n", false},
      {"identifier and words on different lines", kIdentifier + "\n[activated enabled]\n", false},
      {"words are case-sensitive", kIdentifier + " [Activated Enabled]\n", false},
      {"other extension activated", "org.example.Other [activated enabled]\n", false},
      {"empty output", "", false},
      {"not valid UTF-8", kIdentifier + " [activated enabled] \xff\xfe\n", false},
  };
  for (const Case& c : cases) {
    // The case name is streamed so a failure says which row broke.
    EXPECT_EQ(DriverActivator::statusShowsActive(c.output), c.active) << c.name;
  }
}

// A stand-in for systemctl: records its arguments, answers is-active and is-enabled.
class StandInTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // tools() returns a reference to shared settings, since tests assign through it, so the
    // original is copied here and written back in TearDown; later tests then see the product paths
    // again.
    saved_ = DriverActivator::tools();
  }
  void TearDown() override {
    DriverActivator::tools() = saved_;
    // Clears any queued answer, so one a test set but never used cannot answer a later test's
    // dialog.
    DriverSetup::setNextAnswer(std::nullopt);
  }

  // With executable false the file lacks the owner's execute bit, so starting it fails even though
  // it exists.
  QString script(const QString& name, const QByteArray& body, bool executable = true) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    if (executable) file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return path;
  }

  QString systemctl(const QByteArray& activeAnswer, const QByteArray& enabledAnswer) {
    // Each call appends its arguments as one line to the calls file; for is-active the script
    // prints the given word and exits 3, so the case "active"/"enabled" giving true shows the
    // verdict comes from the printed word, not the exit status.
    return script("systemctl", "echo \"$@\" >> '" + calls().toUtf8() +
                                   "'\n"
                                   "case \"$1\" in\n"
                                   "  is-active) echo " + activeAnswer + "; exit 3 ;;\n"
                                   "  is-enabled) echo " + enabledAnswer + " ;;\n"
                                   "esac\n");
  }

  QString calls() const { return dir_.filePath("calls"); }
  QStringList recordedCalls() const {
    QFile file(calls());
    // No calls file means no calls; SkipEmptyParts drops the empty piece after the final newline.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }

  QTemporaryDir dir_;
  DriverActivator::Tools saved_;
};

TEST_F(StandInTools, ProductToolsAreAbsolute) {
  EXPECT_EQ(saved_.statusTool, "/usr/bin/systemctl");
  EXPECT_EQ(saved_.manager, "/usr/bin/pkexec");
}

TEST_F(StandInTools, ActiveOnlyWhenActiveAndEnabled) {
  struct Case {
    QByteArray active, enabled;
    bool expected;
  };
  // Only the exact words count: "activating" and "enabled-runtime" contain the right words as
  // prefixes and still give false.
  for (const Case& c : {Case{"active", "enabled", true}, Case{"inactive", "enabled", false},
                        Case{"active", "disabled", false}, Case{"activating", "enabled", false},
                        Case{"active", "enabled-runtime", false}, Case{"failed", "masked", false}}) {
    SCOPED_TRACE((c.active + "/" + c.enabled).toStdString());
    // The file is removed before each case, so after the loop only the last case's calls remain to
    // be checked.
    QFile::remove(calls());
    DriverActivator::tools().statusTool = systemctl(c.active, c.enabled);
    EXPECT_EQ(DriverActivator::isExtensionActive(), c.expected);
  }
  // The last case stopped at is-active; the first asked both questions about the unit.
  EXPECT_EQ(recordedCalls(), QStringList{"is-active trevlo-vhid-service.service"});
  QFile::remove(calls());
  DriverActivator::tools().statusTool = systemctl("active", "enabled");
  ASSERT_TRUE(DriverActivator::isExtensionActive());
  EXPECT_EQ(recordedCalls(),
            (QStringList{"is-active trevlo-vhid-service.service", "is-enabled trevlo-vhid-service.service"}));
}

TEST_F(StandInTools, MissingOrUnstartableToolIsNotActive) {
  DriverActivator::tools().statusTool = dir_.filePath("no-such-tool");
  EXPECT_FALSE(DriverActivator::isExtensionActive());
  DriverActivator::tools().statusTool = script("not-executable", "echo active\n", false);
  EXPECT_FALSE(DriverActivator::isExtensionActive());
}

TEST_F(StandInTools, HungToolCountsAsNotActiveAfterTheTimeLimit) {
  const QString tool = script("hangs", "exec sleep 60\n");
  // The script sleeps for 60 s, so a false here means the check stopped at the limit passed to it
  // instead of waiting for the script.
  EXPECT_FALSE(DriverSystemd::isServiceActive(tool, 200));
}

TEST(ActivationCommand, EnablesAndStartsTheUnitThroughPolkit) {
  const DriverSystemd::Command command = DriverSystemd::activationCommand("/usr/bin/pkexec", "/usr/bin/systemctl");
  EXPECT_EQ(command.program, "/usr/bin/pkexec");
  EXPECT_EQ(command.arguments,
            (QStringList{"/usr/bin/systemctl", "enable", "--now", "trevlo-vhid-service.service"}));
}

TEST_F(StandInTools, ActivateStartsTheManagerWithTheCommandAndLogsNothing) {
  LogLines log;
  DriverActivator::tools().statusTool = "/usr/bin/systemctl";
  DriverActivator::tools().manager = script("pkexec", "echo \"$@\" >> '" + calls().toUtf8() + "'\n");
  DriverActivator::activate(true);
  // The manager runs detached; wait for its record.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recordedCalls().isEmpty(); }, 10000));
  // The manager receives the status tool's path followed by "enable --now" and the unit, which is
  // the command activationCommand builds.
  EXPECT_EQ(recordedCalls(), QStringList{"/usr/bin/systemctl enable --now trevlo-vhid-service.service"});
  EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(StandInTools, MissingManagerLogsItsPathOnce) {
  LogLines log;
  DriverActivator::tools().manager = dir_.filePath("pkexec");
  DriverActivator::activate(true);
  EXPECT_EQ(log.lines, QStringList{"trevlo: Manager не найден по пути " + dir_.filePath("pkexec")});
}

TEST_F(StandInTools, UnstartableManagerLogsTheErrorOnce) {
  LogLines log;
  DriverActivator::tools().manager = script("pkexec", "exit 0\n", false);
  DriverActivator::activate(true);
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith("trevlo: не удалось запустить активацию драйвера: ")) << log.lines[0].toStdString();
  // Something must follow the fixed prefix, so the line carries the actual start error.
  EXPECT_GT(log.lines[0].size(), QString("trevlo: не удалось запустить активацию драйвера: ").size());
}

TEST(DriverExplanation, ShowsTheDriverTextsWithActivateFirst) {
  const DriverSetup::Explanation e = DriverSetup::explanation();
  EXPECT_EQ(e.title, L10n::s("driver.title"));
  EXPECT_EQ(e.body, L10n::s("driver.body"));
  EXPECT_EQ(e.buttons, (QStringList{L10n::s("driver.activate"), L10n::s("driver.later")}));
  // A lookup of a missing key returns the key itself, so inequality shows the table holds a real
  // text.
  EXPECT_NE(e.title, "driver.title");  // the table holds the texts
}

// With the manager missing, activate() always leaves exactly one log line, which shows whether
// the answer led to it.
TEST_F(StandInTools, LaterStartsNothingAndActivateActivates) {
  DriverActivator::tools().manager = dir_.filePath("pkexec");
  {
    LogLines log;
    // The queued answer takes the place of the user's choice when showExplanation runs.
    DriverSetup::setNextAnswer(DriverSetup::Answer::later);
    DriverSetup::showExplanation();
    EXPECT_TRUE(log.lines.isEmpty());
  }
  {
    LogLines log;
    DriverSetup::setNextAnswer(DriverSetup::Answer::activate);
    DriverSetup::showExplanation();
    EXPECT_EQ(log.lines.size(), 1);
  }
}

}  // namespace
