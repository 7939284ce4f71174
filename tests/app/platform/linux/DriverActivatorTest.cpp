#include "DBusTestBus.h"
#include "LogLines.h"
#include "SystemdStandIn.h"

#include "app/platform/DriverActivator.h"
#include "app/platform/linux/DriverSystemd.h"
#include "app/texts/L10n.h"
#include "app/ui/DriverSetup.h"

#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

// Set by the environment's SetUp before any test runs, and read by each fixture for the bus
// address.
DBusTestBus* bus = nullptr;

// A private bus in place of the system bus, and a QApplication on the offscreen platform, so the
// dialog code could run if it were reached.
class OffscreenApp : public ::testing::Environment {
 public:
  void SetUp() override {
    bus = new DBusTestBus;
    ASSERT_TRUE(bus->start());
    // The address must be in the environment before anything asks Qt for the system bus, so it is
    // set before the QApplication and before any test.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", qPrintable(bus->address()), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, which is why they are members that live as
    // long as the application.
    app_ = new QApplication(argc_, argv_);
  }
  void TearDown() override {
    // The application goes first, while the bus it may still be connected to exists.
    delete app_;
    delete bus;
  }

 private:
  QApplication* app_ = nullptr;
  int argc_ = 1;
  char name_[16] = "trevlo-test";
  char* argv_[2] = {name_, nullptr};
};
// The variable is never read; its initializer registers the environment with GoogleTest, which
// takes ownership of it, before main runs the tests.
const auto* const env = ::testing::AddGlobalTestEnvironment(new OffscreenApp);

TEST(SystemdUnits, EveryEnabledFormCounts) {
  for (const char* state : {"enabled", "enabled-runtime", "static", "alias", "indirect", "generated"}) {
    EXPECT_TRUE(DriverSystemd::isEnabledState(state)) << state;
  }
  // The comparison is exact and case-sensitive: "Enabled" and the empty string are rejected, as
  // are states that only look close, such as "linked" or "masked-runtime".
  for (const char* state : {"disabled", "masked", "masked-runtime", "linked", "linked-runtime", "transient", "bad",
                            "Enabled", ""}) {
    EXPECT_FALSE(DriverSystemd::isEnabledState(state)) << state;
  }
}

TEST(SystemdUnits, ObjectPathsAreEscapedAsSystemdDoes) {
  // Every character outside letters and digits becomes "_" followed by two lowercase hex digits of
  // its byte, so "-" becomes "_2d", "." becomes "_2e", "@" becomes "_40" and "\" becomes "_5c"; an
  // empty name becomes a lone "_".
  EXPECT_EQ(DriverSystemd::unitPath("trevlo-vhid-service.service"),
            "/org/freedesktop/systemd1/unit/trevlo_2dvhid_2dservice_2eservice");
  EXPECT_EQ(DriverSystemd::unitPath("a@b\\x9.Z"), "/org/freedesktop/systemd1/unit/a_40b_5cx9_2eZ");
  EXPECT_EQ(DriverSystemd::unitPath(""), "/org/freedesktop/systemd1/unit/_");
}

// systemd on a private bus that stands in for the system bus: the application reaches it through
// DBUS_SYSTEM_BUS_ADDRESS, as it reaches the real one.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    systemd_ = std::make_unique<SystemdStandIn>(bus->address());
    ASSERT_TRUE(systemd_->start());
  }
  void TearDown() override {
    // Clears any scripted dialog answer so it cannot answer a later test's dialog.
    DriverSetup::setNextAnswer(std::nullopt);
    systemd_.reset();
  }

  // Spins the event loop for up to ten seconds; after a timeout it returns an empty optional and
  // the failed expectation is recorded.
  std::optional<bool> check() {
    std::optional<bool> answer;
    DriverActivator::checkActive([&](bool active) { answer = active; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
    return answer;
  }

  // Waits until the activation has made `calls` calls, and makes sure it sends no more: whatever it
  // would send after the last answer leaves before the second check's calls, on the same connection.
  // The checks' own calls are then taken out of the record.
  void waitForCalls(int calls) {
    // Property reads made by checks are "Get" calls, so only the activation's own calls count
    // towards `calls`.
    ASSERT_TRUE(QTest::qWaitFor([&] { return systemd_->methods().size() - systemd_->methods().count("Get") >= calls; }, 10000));
    check();
    check();
    // Any method starting with "Get" is taken out, leaving only the activation's calls in order.
    systemd_->calls.removeIf([](const SystemdStandIn::Call& c) { return c.method.startsWith("Get"); });
  }

  std::unique_ptr<SystemdStandIn> systemd_;
};

TEST_F(SystemdTest, ActiveOnlyWhenBothUnitsAreActiveAndEnabled) {
  struct Case {
    const char *vhidFile, *vhidActive, *helperFile, *helperActive;
    bool expected;
  };
  // Both units need an enabled-like file state and exactly "active"; "activating" is not enough,
  // and either unit failing either test makes the whole answer false.
  const Case cases[] = {
      {"enabled", "active", "enabled", "active", true},
      {"enabled-runtime", "active", "static", "active", true},
      {"generated", "active", "indirect", "active", true},
      {"enabled", "active", "disabled", "active", false},
      {"enabled", "active", "enabled", "inactive", false},
      {"disabled", "active", "enabled", "active", false},
      {"enabled", "activating", "enabled", "active", false},
      {"masked", "failed", "masked", "failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vhidFile) + "/" + c.vhidActive + " " + c.helperFile + "/" + c.helperActive);
    systemd_->units["trevlo-vhid-service.service"] = {c.vhidFile, c.vhidActive};
    systemd_->units["trevlo-helper.service"] = {c.helperFile, c.helperActive};
    // A fresh capture per case shows that a check answering false logs nothing.
    LogLines log;
    EXPECT_EQ(check(), c.expected);
    EXPECT_TRUE(log.lines.isEmpty());
  }
}

TEST_F(SystemdTest, ActivateEnablesAndStartsBothUnitsWithInteractiveAuthorization) {
  LogLines log;
  int changes = 0;
  DriverActivator::setRunningChanged([&changes] { ++changes; });
  ASSERT_EQ(check(), false);
  EXPECT_FALSE(DriverActivator::lastKnownRunning());
  // Cleared after the first check so that only activation calls and later checks are recorded.
  systemd_->calls.clear();

  DriverActivator::activate(true);
  waitForCalls(3);
  // Both unit files are enabled in one call, then the service is started before the helper.
  ASSERT_EQ(systemd_->methods(), (QStringList{"EnableUnitFiles", "StartUnit", "StartUnit"}));
  const auto& calls = systemd_->calls;
  // In systemd's EnableUnitFiles the two booleans are runtime-only and force, and both are off
  // here.
  EXPECT_EQ(calls[0].arguments,
            (QVariantList{QStringList{"trevlo-vhid-service.service", "trevlo-helper.service"}, false, false}));
  // "replace" is the systemd job mode passed to StartUnit.
  EXPECT_EQ(calls[1].arguments, (QVariantList{"trevlo-vhid-service.service", "replace"}));
  EXPECT_EQ(calls[2].arguments, (QVariantList{"trevlo-helper.service", "replace"}));
  // Every call allows interactive authorization, so polkit may ask the user for a password.
  for (const auto& call : calls) EXPECT_TRUE(call.interactive) << call.method.toStdString();
  EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
  EXPECT_EQ(check(), true);
  // The settings window's status line follows: one change to "not running", one back.
  EXPECT_TRUE(DriverActivator::lastKnownRunning());
  // Two changes: false from the first check, then true after activation.
  EXPECT_EQ(changes, 2);
  // The callback is removed because it captures a local that is gone when the test ends.
  DriverActivator::setRunningChanged({});
}

// Every way activation fails ends the sequence with one log line that names the cause.
TEST_F(SystemdTest, EveryFailureEndsTheSequenceWithOneLogLineNamingItsCause) {
  struct Case {
    const char* what;
    std::function<void(SystemdStandIn&)> arrange;
    QStringList expectedCalls;
    QStringList logged;  // parts of the one log line
  };
  const Case cases[] = {
      {"polkit refuses",
       [](SystemdStandIn& s) { s.refuse = {{"EnableUnitFiles", "org.freedesktop.DBus.Error.AccessDenied"}}; },
       {"EnableUnitFiles"},
       {"refused by polkit", "org.freedesktop.DBus.Error.AccessDenied: refused by the test"}},
      {"no authentication agent",
       [](SystemdStandIn& s) {
         // Refusing StartUnit lets EnableUnitFiles pass first, so two calls are expected before
         // the sequence stops.
         s.refuse = {{"StartUnit", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"}};
       },
       {"EnableUnitFiles", "StartUnit"},
       {"no polkit authentication agent", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"}},
      {"a masked unit",
       [](SystemdStandIn& s) { s.units["trevlo-helper.service"].fileState = "masked"; },
       {"EnableUnitFiles"},
       {"is masked", "org.freedesktop.systemd1.UnitMasked: Unit trevlo-helper.service is masked."}},
      {"the service's start job fails",
       [](SystemdStandIn& s) { s.units["trevlo-vhid-service.service"].startsAs = "failed"; },
       {"EnableUnitFiles", "StartUnit"},
       {"trevlo-vhid-service.service did not start (it is failed"}},
      {"the helper fails once its job has run a while",
       [](SystemdStandIn& s) {
         // The helper's job fails only after running a while, so the service has already been
         // started and all three calls are made.
         s.units["trevlo-helper.service"].startsAs = "failed";
         s.units["trevlo-helper.service"].jobRuns = 2;
       },
       {"EnableUnitFiles", "StartUnit", "StartUnit"},
       {"trevlo-helper.service did not start (it is failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    systemd_ = std::make_unique<SystemdStandIn>(bus->address());
    ASSERT_TRUE(systemd_->start());
    c.arrange(*systemd_);
    LogLines log;
    DriverActivator::activate(true);
    // The log line marks the end of the sequence, and the call record is checked only after it
    // appears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.lines.isEmpty(); }, 10000));
    systemd_->refuse.clear();
    waitForCalls(c.expectedCalls.size());
    EXPECT_EQ(systemd_->methods(), c.expectedCalls);
    ASSERT_EQ(log.lines.size(), 1) << log.lines.join('\n').toStdString();
    // Every failure line starts with the same fixed prefix, whatever the cause.
    EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("trevlo: не удалось запустить активацию драйвера: ")))
        << log.lines[0].toStdString();
    for (const QString& part : c.logged) EXPECT_TRUE(log.lines[0].contains(part)) << log.lines[0].toStdString();
  }
}

TEST_F(SystemdTest, UnansweredCheckCountsAsNotActiveWithinItsTimeLimit) {
  systemd_->units["trevlo-vhid-service.service"] = {"enabled", "active"};
  systemd_->units["trevlo-helper.service"] = {"enabled", "active"};
  systemd_->silent = true;
  std::optional<std::pair<bool, QString>> answer;
  QObject context;
  DriverSystemd::checkActive(QDBusConnection::systemBus(), &context,
                             [&](bool active, const QString& error) { answer.emplace(active, error); }, 200);
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
  EXPECT_FALSE(answer->first);
  // On timeout the answer is false and the error is D-Bus's NoReply name.
  EXPECT_TRUE(answer->second.startsWith("org.freedesktop.DBus.Error.NoReply")) << answer->second.toStdString();
}

TEST_F(SystemdTest, AnswerAfterItsContextIsGoneIsDropped) {
  int answers = 0;
  {
    QObject context;
    // The context is destroyed at the end of the block, before any answer can arrive.
    DriverSystemd::checkActive(QDBusConnection::systemBus(), &context, [&](bool, const QString&) { ++answers; });
  }
  // The application's own check, sent afterwards, is answered after the dropped one.
  EXPECT_EQ(check(), false);
  // Replies on one connection arrive in order, so once the later check is answered the dropped
  // check's reply has already come and its callback did not run.
  EXPECT_EQ(answers, 0);
}

TEST(DriverExplanation, ShowsTheDriverTextsWithActivateFirst) {
  const DriverSetup::Explanation e = DriverSetup::explanation();
  EXPECT_EQ(e.title, L10n::s("driver.title"));
  EXPECT_EQ(e.body, L10n::s("driver.body"));
  EXPECT_EQ(e.buttons, (QStringList{L10n::s("driver.activate"), L10n::s("driver.later")}));
  EXPECT_NE(e.title, "driver.title");  // the table holds the texts
}

TEST_F(SystemdTest, LaterStartsNothingAndActivateActivates) {
  // As the entry point wires it: the explanation's consent starts the platform's activation.
  const auto activate = [] { DriverActivator::activate(true); };
  // A scripted answer lets showExplanation return without a user; "later" must send no call at
  // all.
  DriverSetup::setNextAnswer(DriverSetup::Answer::later);
  DriverSetup::showExplanation(activate);
  DriverSetup::setNextAnswer(DriverSetup::Answer::activate);
  DriverSetup::showExplanation(activate);
  // Exactly three calls in total show that all of them came from the "activate" answer.
  waitForCalls(3);
  EXPECT_EQ(systemd_->methods(), (QStringList{"EnableUnitFiles", "StartUnit", "StartUnit"}));
}

}  // namespace
