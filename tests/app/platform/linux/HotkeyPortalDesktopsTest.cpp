// The hot key against portals that behave like the ones on today's desktops (a stand-in on a
// private bus, see PortalStandIn.h): registration before the first call, GNOME's refusal and its
// response 2, a desktop that binds only from CreateSession, the desktop's memory of an approved
// shortcut, a closed session and a restarted portal. No X server: the portal is the only way.
#include "DBusTestBus.h"
#include "LogLines.h"
#include "PortalStandIn.h"

#include "AppState.h"
#include "SettingsStore.h"
#include "SettingsView.h"
#include "StatusItem.h"
#include "app/platform/linux/AppId.h"
#include "app/platform/GlobalHotkey.h"
#include "app/texts/L10n.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <ostream>

namespace {

const char kNoPortalNoX11[] = "trevlo: горячая клавиша недоступна: нет ни портала GlobalShortcuts, ни X11";

DBusTestBus* bus = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    bus = &bus_;
    ASSERT_TRUE(bus_.start());
    setenv("DBUS_SESSION_BUS_ADDRESS", qPrintable(bus_.address()), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    GlobalHotkey::shared().unregister();
    app_.reset();
  }

 private:
  DBusTestBus bus_;
  std::unique_ptr<QApplication> app_;
  int argc_ = 1;
  char name_[16] = "trevlo-test";
  char* argv_[2] = {name_, nullptr};
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new Environment);

// Sees activations of the marker shortcut.
class Marker : public QObject {
  Q_OBJECT

 public:
  int seen = 0;

 public slots:
  void activated(const QDBusMessage& message) {
    if (message.arguments().value(1).toString() == QLatin1String("marker")) ++seen;
  }
};

bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10000); }

class HotkeyPortalDesktops : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    portal_ = std::make_unique<PortalStandIn>(bus->address());
    ASSERT_TRUE(portal_->start());
    portal_->applicationsDir = dir_.filePath("applications");
    ASSERT_TRUE(HotkeyPortal::connection().connect(QString(), PortalStandIn::kPath, PortalStandIn::kShortcuts,
                                                      QStringLiteral("Activated"), &marker_,
                                                      SLOT(activated(QDBusMessage))));
    GlobalHotkey::shared().onTrigger = [this] { ++triggers_; };
  }
  void TearDown() override {
    HotkeyPortal::connection().disconnect(QString(), PortalStandIn::kPath, PortalStandIn::kShortcuts,
                                             QStringLiteral("Activated"), &marker_, SLOT(activated(QDBusMessage)));
    GlobalHotkey::shared().unregister();
    GlobalHotkey::shared().onTrigger = nullptr;
    GlobalHotkey::shared().onStatusChanged = nullptr;
    portal_.reset();
  }

  static GlobalHotkey::Status status() { return GlobalHotkey::shared().status(); }

  // Registers and waits until the registration has an outcome.
  GlobalHotkey::Status registerAndWait() {
    GlobalHotkey::shared().registerKey();
    EXPECT_TRUE(waitFor([] { return status() != GlobalHotkey::Status::none; }));
    return status();
  }

  // Our connection's calls to the portal, by member.
  QStringList ourCalls() const {
    const QString us = HotkeyPortal::connection().baseService() + u' ';
    QStringList members;
    for (const QString& call : portal_->calls) {
      if (call.startsWith(us)) members << call.mid(us.size());
    }
    return members;
  }

  // Emits one activation of our shortcut, then one of a marker that only this test listens for.
  // Both come from the portal's connection in order, so once the marker is here the activation
  // has been handled (or dropped). Returns how many presses arrived.
  int press(const QString& session) {
    const int before = triggers_;
    const int markers = marker_.seen;
    portal_->activate(session, QString::fromLatin1(HotkeyPortal::kShortcutId));
    portal_->activate(session, QStringLiteral("marker"));
    EXPECT_TRUE(waitFor([&] { return marker_.seen > markers; })) << "the marker never arrived";
    return triggers_ - before;
  }

  // Installs our desktop entry where the GNOME-like portal looks, starting this test program.
  void installDesktopEntry() {
    ASSERT_TRUE(QDir().mkpath(portal_->applicationsDir));
    QFile entry(portal_->applicationsDir + u'/' + QLatin1String(kTrevloAppId) + QStringLiteral(".desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Trevlo\nExec=" +
                QCoreApplication::applicationFilePath().toUtf8() + " --settings\n");
  }

  QTemporaryDir dir_;
  std::unique_ptr<PortalStandIn> portal_;
  Marker marker_;
  int triggers_ = 0;
};

struct Kind {
  const char* name;
  bool hasRegistry;
  bool requiresRegistration;
  bool plasma527;  // binds from CreateSession only; BindShortcuts binds nothing
  friend std::ostream& operator<<(std::ostream& os, const Kind& k) { return os << k.name; }
};

class PortalKinds : public HotkeyPortalDesktops, public ::testing::WithParamInterface<Kind> {};

TEST_P(PortalKinds, BindsUnderAStableSessionNameAndOnePressTriggersOnce) {
  const Kind kind = GetParam();
  portal_->hasRegistry = kind.hasRegistry;
  portal_->requiresRegistration = kind.requiresRegistration;
  portal_->bindsFromCreateSession = kind.plasma527;
  portal_->bindsNothing = kind.plasma527;

  ASSERT_EQ(registerAndWait(), GlobalHotkey::Status::portal);
  EXPECT_EQ(GlobalHotkey::shared().trigger(), "Ctrl+Alt+T");
  // The id goes first, before anything else settles who we are.
  const QStringList calls = ourCalls();
  ASSERT_FALSE(calls.isEmpty());
  EXPECT_EQ(calls.first(), "Register");
  // The shortcut also travels in CreateSession.
  ASSERT_EQ(portal_->createOptions.size(), 1);
  const auto offered =
      qdbus_cast<QList<HotkeyPortal::Shortcut>>(portal_->createOptions[0].value(QStringLiteral("shortcuts")));
  ASSERT_EQ(offered.size(), 1);
  EXPECT_EQ(offered[0].id, "toggle-mute");
  EXPECT_EQ(offered[0].properties.value("preferred_trigger").toString(), "CTRL+ALT+t");
  // A name that the next run uses too.
  const QString session = portal_->sessions.value(0);
  EXPECT_TRUE(session.endsWith(u'/' + QLatin1String(HotkeyPortal::kSessionToken))) << session.toStdString();
  // Where CreateSession already bound it, BindShortcuts (which opens the desktop's settings
  // there) is not called.
  EXPECT_EQ(portal_->bindCalls, kind.plasma527 ? 0 : 1);

  portal_->activate(session, QStringLiteral("other"));
  EXPECT_EQ(press(session), 1);
}

INSTANTIATE_TEST_SUITE_P(Desktops, PortalKinds,
                         ::testing::Values(Kind{"RegistryRequired", true, true, false},
                                           Kind{"NoRegistry", false, false, false},
                                           Kind{"BindsFromCreateSessionOnly", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HotkeyPortalDesktops, LikeGnomeBindsOnlyWithAnInstalledEntryAndDespiteResponse2) {
  portal_->likeGnome = true;
  {
    SCOPED_TRACE("no desktop entry: refused");
    LogLines log;
    ASSERT_EQ(registerAndWait(), GlobalHotkey::Status::unavailable);
    EXPECT_EQ(log.lines,
              (QStringList{"trevlo: портал GlobalShortcuts отказал: BindShortcuts: the answer holds no shortcut "
                           "toggle-mute (response 2)",
                           kNoPortalNoX11}));
  }
  installDesktopEntry();
  {
    SCOPED_TRACE("entry installed: bound, although the answer says 2");
    LogLines log;
    ASSERT_EQ(registerAndWait(), GlobalHotkey::Status::portal);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
    EXPECT_EQ(press(portal_->sessions.last()), 1);
  }
}

// Qt's platform theme asks the portal for its settings over the shared session connection while the
// application starts; the portal then counts that connection as a program without an id.
TEST_F(HotkeyPortalDesktops, RegistersEvenAfterTheSharedConnectionAskedThePortalFirst) {
  QDBusMessage read = QDBusMessage::createMethodCall(PortalStandIn::kService, PortalStandIn::kPath,
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("Get"));
  read.setArguments({PortalStandIn::kShortcuts, QStringLiteral("version")});
  QDBusConnection::sessionBus().asyncCall(read);
  const QString shared = QDBusConnection::sessionBus().baseService() + QStringLiteral(" Get");
  ASSERT_TRUE(waitFor([&] { return portal_->calls.contains(shared); }));
  EXPECT_EQ(registerAndWait(), GlobalHotkey::Status::portal);
  ASSERT_FALSE(ourCalls().isEmpty());
  EXPECT_EQ(ourCalls().first(), "Register");
}

TEST_F(HotkeyPortalDesktops, ASecondStartFindsTheApprovedShortcutAndDoesNotAskAgain) {
  portal_->likeGnome = true;
  installDesktopEntry();
  ASSERT_EQ(registerAndWait(), GlobalHotkey::Status::portal);
  ASSERT_EQ(portal_->bindCalls, 1);

  GlobalHotkey::shared().unregister();
  ASSERT_TRUE(waitFor([&] { return portal_->closedSessions.size() == 1; }));
  ASSERT_EQ(registerAndWait(), GlobalHotkey::Status::portal);
  EXPECT_EQ(portal_->bindCalls, 1);
  EXPECT_EQ(ourCalls().count("ListShortcuts"), 2);
  EXPECT_EQ(press(portal_->sessions.last()), 1);
}

TEST_F(HotkeyPortalDesktops, UnregisterClosesTheSessionAndNothingFiresAfterwards) {
  ASSERT_EQ(registerAndWait(), GlobalHotkey::Status::portal);
  const QString session = portal_->sessions.value(0);
  GlobalHotkey::shared().unregister();
  EXPECT_FALSE(GlobalHotkey::shared().isRegistered());
  ASSERT_TRUE(waitFor([&] { return portal_->closedSessions.contains(session); }));
  EXPECT_EQ(press(session), 0);
}

// An answer without our shortcut, or with it but without a trigger: one line says so, and the
// settings window names the command to bind instead; with the shortcut bound, it says nothing.
TEST_F(HotkeyPortalDesktops, AnAnswerWithoutAUsableShortcutIsLoggedAndTheSettingsSayTheKeyIsUnavailable) {
  AppState state(SettingsStore::atPath(dir_.filePath("Trevlo.conf")));
  SettingsView view(state);
  view.hotkeyUnavailable = [] { return status() == GlobalHotkey::Status::unavailable; };
  auto* sentence = view.findChild<QLabel*>(QStringLiteral("hotkeyUnavailable"));
  ASSERT_NE(sentence, nullptr);
  EXPECT_TRUE(sentence->text().contains("Trevlo --toggle"));

  ASSERT_EQ(registerAndWait(), GlobalHotkey::Status::portal);
  view.refresh();
  EXPECT_FALSE(sentence->isVisibleTo(&view));

  struct Case {
    const char* name;
    bool bindsNothing;
    QString trigger;
    QString line;
  };
  const Case cases[] = {
      {"no shortcut", true, QStringLiteral("Ctrl+Alt+T"),
       "trevlo: портал GlobalShortcuts отказал: BindShortcuts: the answer holds no shortcut toggle-mute (response 0)"},
      {"no trigger", false, QString(),
       "trevlo: портал GlobalShortcuts отказал: BindShortcuts: the shortcut toggle-mute has no trigger (response 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalHotkey::shared().unregister();
    portal_.reset();  // a new desktop: nothing approved yet
    portal_ = std::make_unique<PortalStandIn>(bus->address());
    ASSERT_TRUE(portal_->start());
    portal_->bindsNothing = c.bindsNothing;
    portal_->trigger = c.trigger;
    LogLines log;
    ASSERT_EQ(registerAndWait(), GlobalHotkey::Status::unavailable);
    EXPECT_EQ(log.lines, (QStringList{c.line, kNoPortalNoX11}));
    view.refresh();
    EXPECT_TRUE(sentence->isVisibleTo(&view));
  }
}

TEST_F(HotkeyPortalDesktops, AClosedSessionAndARestartedPortalEachLeadToANewBinding) {
  ASSERT_EQ(registerAndWait(), GlobalHotkey::Status::portal);
  int bindings = 0;
  GlobalHotkey::shared().onStatusChanged = [&] {
    if (status() == GlobalHotkey::Status::portal) ++bindings;
  };

  portal_->closeSession(portal_->sessions.value(0));
  ASSERT_TRUE(waitFor([&] { return bindings == 1; }));
  ASSERT_EQ(portal_->sessions.size(), 2);
  EXPECT_EQ(press(portal_->sessions.last()), 1);

  // The new instance knows nobody: without a new Register it would refuse the session. Its record
  // of calls starts empty.
  const QString before = portal_->uniqueName();
  ASSERT_TRUE(portal_->restart());
  ASSERT_NE(portal_->uniqueName(), before);
  ASSERT_TRUE(waitFor([&] { return bindings == 2; }));
  EXPECT_EQ(ourCalls().first(), "Register");
  EXPECT_EQ(press(portal_->sessions.last()), 1);
  // The desktop remembered the shortcut all along: it was bound once.
  EXPECT_EQ(portal_->bindCalls, 1);
}

TEST_F(HotkeyPortalDesktops, TheMenuHintShowsTheTriggerThePortalReports) {
  AppState state(SettingsStore::atPath(dir_.filePath("Trevlo.conf")));
  StatusItem item(state, StatusMenuActions{});
  item.iconWaitsForHost = true;
  item.setupStatusItem();
  QAction* hint = item.menu()->actions().value(1);
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->text(), L10n::s("menu.hotkeyHint"));
  GlobalHotkey::shared().onStatusChanged = [&] { item.setHotkeyTrigger(GlobalHotkey::shared().trigger()); };

  portal_->trigger = QStringLiteral("Super+F9");
  ASSERT_EQ(registerAndWait(), GlobalHotkey::Status::portal);
  QString expected = L10n::s("menu.hotkeyHint");
  expected.replace(QStringLiteral("Ctrl+Alt+T"), QStringLiteral("Super+F9"))
      .replace(QStringLiteral("Strg+Alt+T"), QStringLiteral("Super+F9"));
  EXPECT_EQ(hint->text(), expected);
  EXPECT_FALSE(hint->isEnabled());
}

}  // namespace

#include "HotkeyPortalDesktopsTest.moc"
