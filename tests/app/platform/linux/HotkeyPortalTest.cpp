// The hot key through the desktop portal: Debian's own xdg-desktop-portal on a private session bus,
// in front of a small backend of org.freedesktop.impl.portal.GlobalShortcuts that this test
// provides. No X server: the portal is the only way the shortcut can work.
#include "DBusTestBus.h"
#include "LogLines.h"

#include "AppDelegate.h"
#include "AppState.h"
#include "HIDDeviceSource.h"
#include "HelperController.h"
#include "SettingsStore.h"
#include "app/platform/linux/HotkeyPortal.h"
#include "app/platform/GlobalHotkey.h"
#include "app/texts/L10n.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QFile>
#include <QGuiApplication>
#include <QMetaObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/prctl.h>

namespace {

const QString kBackendName = QStringLiteral("org.freedesktop.impl.portal.desktop.trevlotest");
const QString kDesktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kImplShortcuts = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");

// The desktop's side of GlobalShortcuts: accepts sessions, binds what it is asked to bind (or
// refuses, when told to), records what it was asked, and emits activations on request.
class Backend : public QDBusVirtualObject {
 public:
  struct Bound {
    QString session;
    QList<HotkeyPortal::Shortcut> shortcuts;
  };

  explicit Backend(const QString& address)
      : bus_(QDBusConnection::connectToBus(address, QStringLiteral("portal-backend"))) {}

  bool start() {
    return bus_.isConnected() && bus_.registerVirtualObject(kDesktopPath, this, QDBusConnection::SubPath) &&
           bus_.registerService(kBackendName);
  }

  void activate(const QString& session, const QString& id) {
    QDBusMessage signal = QDBusMessage::createSignal(kDesktopPath, kImplShortcuts, QStringLiteral("Activated"));
    signal.setArguments({QVariant::fromValue(QDBusObjectPath(session)), id, qulonglong(1234), QVariantMap()});
    bus_.send(signal);
  }

  QList<Bound> bound;
  QStringList sessions, closedSessions;
  uint bindResponse = 0;

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QVariantList args = message.arguments();
    const QString member = message.member();
    if (message.interface() == kImplShortcuts && member == QLatin1String("CreateSession")) {
      sessions << args.value(1).value<QDBusObjectPath>().path();
      connection.send(message.createReply({0u, QVariantMap()}));
    } else if (message.interface() == kImplShortcuts && member == QLatin1String("BindShortcuts")) {
      Bound b{args.value(1).value<QDBusObjectPath>().path(),
              qdbus_cast<QList<HotkeyPortal::Shortcut>>(args.value(2))};
      bound << b;
      QList<HotkeyPortal::Shortcut> result = b.shortcuts;
      for (auto& s : result) s.properties = {{QStringLiteral("description"), s.properties.value("description")},
                                             {QStringLiteral("trigger_description"), QStringLiteral("Ctrl+Alt+T")}};
      if (bindResponse != 0) result.clear();
      connection.send(message.createReply(
          {bindResponse, QVariantMap{{QStringLiteral("shortcuts"), QVariant::fromValue(result)}}}));
    } else if (member == QLatin1String("Close")) {
      closedSessions << message.path();
      connection.send(message.createReply());
    } else {
      connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }
    return true;
  }

 private:
  QDBusConnection bus_;
};

Backend* backend = nullptr;

// The bus, the backend, the real portal frontend pointed at a portals file of this test, and a
// QGuiApplication on the offscreen platform.
class PortalEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(bus_.start());
    ASSERT_TRUE(dir_.isValid());
    setenv("DBUS_SESSION_BUS_ADDRESS", qPrintable(bus_.address()), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);

    backend = new Backend(bus_.address());
    ASSERT_TRUE(backend->start());

    QFile portal(dir_.filePath("trevlotest.portal"));
    ASSERT_TRUE(portal.open(QIODevice::WriteOnly));
    portal.write("[portal]\nDBusName=" + kBackendName.toUtf8() + "\nInterfaces=" + kImplShortcuts.toUtf8() +
                 ";\nUseIn=trevlotest\n");
    portal.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DESKTOP_PORTAL_DIR", dir_.path());
    env.insert("XDG_CURRENT_DESKTOP", "trevlotest");
    frontend_.setProcessEnvironment(env);
    frontend_.setProgram(QStringLiteral("/usr/libexec/xdg-desktop-portal"));
    frontend_.setStandardOutputFile(QProcess::nullDevice());
    frontend_.setStandardErrorFile(QProcess::nullDevice());  // its warnings about absent services
    frontend_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    startFrontend();
  }

  void startFrontend() {
    frontend_.start();
    ASSERT_TRUE(frontend_.waitForStarted(10000)) << "xdg-desktop-portal did not start";
    QDBusConnectionInterface* names = QDBusConnection::sessionBus().interface();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return names->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")).value(); }, 20000))
        << "the portal frontend never took its name";
  }

  // Ends the frontend and starts it again: a new owner of the portal's name.
  void restartFrontend() {
    frontend_.terminate();
    ASSERT_TRUE(frontend_.waitForFinished(10000));
    startFrontend();
  }

  void TearDown() override {
    GlobalHotkey::shared().unregister();
    frontend_.terminate();
    frontend_.waitForFinished(5000);
    delete backend;
    backend = nullptr;
    app_.reset();
  }

 private:
  DBusTestBus bus_;
  QTemporaryDir dir_;
  QProcess frontend_;
  std::unique_ptr<QGuiApplication> app_;
  int argc_ = 1;
  char name_[16] = "trevlo-test";
  char* argv_[2] = {name_, nullptr};
};
PortalEnvironment* const environment = new PortalEnvironment;
const auto* const env = ::testing::AddGlobalTestEnvironment(environment);

class NoDevices : public HIDDeviceSource {
 public:
  void start(Handler, Handler) override {}
};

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

// Runs everything the main thread has been asked to do so far, and what that asks in turn: each
// hop of the hot key (trigger, switch, evaluation) posts at most one further task.
void drainPostedTasks() {
  for (int hop = 0; hop < 4; ++hop) {
    bool ran = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ran = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 10000));
  }
}

class HotkeyPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    backend->bound.clear();
    backend->closedSessions.clear();
    backend->bindResponse = 0;
    ASSERT_TRUE(HotkeyPortal::connection().connect(QString(), kDesktopPath,
                                                      QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                                      QStringLiteral("Activated"), &marker_,
                                                      SLOT(activated(QDBusMessage))));
  }
  void TearDown() override {
    HotkeyPortal::connection().disconnect(QString(), kDesktopPath,
                                             QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                             QStringLiteral("Activated"), &marker_, SLOT(activated(QDBusMessage)));
    GlobalHotkey::shared().unregister();
    GlobalHotkey::shared().onTrigger = nullptr;
  }

  // Registers and waits until the portal has bound the shortcut; returns the session.
  QString registerAndWaitForBinding() {
    GlobalHotkey::shared().registerKey();
    EXPECT_TRUE(QTest::qWaitFor([] { return !backend->bound.isEmpty() && GlobalHotkey::shared().isRegistered(); },
                                20000));
    return backend->bound.isEmpty() ? QString() : backend->bound.last().session;
  }

  // Emits one activation of our shortcut, then one of a marker shortcut in the same session that
  // only this test listens for. Both reach the application's connection in order, so once the
  // marker is here the activation has been handled (or dropped).
  void pressOnce(const QString& session) {
    const int before = marker_.seen;
    backend->activate(session, QString::fromLatin1(HotkeyPortal::kShortcutId));
    backend->activate(session, QStringLiteral("marker"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return marker_.seen > before; }, 10000)) << "the marker never arrived";
  }

  QTemporaryDir dir_;
  Marker marker_;
};

TEST_F(HotkeyPortalTest, BindsCtrlAltTAndOneActivationFlipsTheFlagOnce) {
  // Muting always, switch on: the flag says "on" until the hot key turns the switch off.
  const QString settings = dir_.filePath("Trevlo.conf");
  {
    SettingsStore store = SettingsStore::atPath(settings);
    store.setObject(true, AppState::kEnabled);
    store.setObject(QStringLiteral("always"), AppState::kMode);
    store.sync();
  }
  AppState state(SettingsStore::atPath(settings));
  HelperController writer(dir_.filePath("state"));
  AppDelegate delegate([] { return std::make_unique<NoDevices>(); }, state, writer);
  int beeps = 0;
  delegate.hooks.registerHotkey = [](std::function<void()> onTrigger) {
    GlobalHotkey::shared().onTrigger = std::move(onTrigger);
    GlobalHotkey::shared().registerKey();
  };
  delegate.hooks.beep = [&] { ++beeps; };
  delegate.applicationDidFinishLaunching();
  ASSERT_EQ(writer.lastWritten(), QStringLiteral("on"));

  ASSERT_TRUE(QTest::qWaitFor([] { return GlobalHotkey::shared().isRegistered(); }, 20000));
  ASSERT_EQ(backend->bound.size(), 1);
  const auto& shortcuts = backend->bound[0].shortcuts;
  ASSERT_EQ(shortcuts.size(), 1);
  EXPECT_EQ(shortcuts[0].id, "toggle-mute");
  EXPECT_EQ(shortcuts[0].properties.value("description").toString(), L10n::s("block"));
  EXPECT_EQ(shortcuts[0].properties.value("preferred_trigger").toString(), "CTRL+ALT+t");

  pressOnce(backend->bound[0].session);
  drainPostedTasks();
  QFile flag(dir_.filePath("state"));
  ASSERT_TRUE(flag.open(QIODevice::ReadOnly));
  EXPECT_EQ(flag.readAll(), "off");
  EXPECT_EQ(beeps, 1);
  EXPECT_FALSE(state.isEnabled.get());
}

TEST_F(HotkeyPortalTest, OnlyOurShortcutTriggers) {
  int triggers = 0;
  GlobalHotkey::shared().onTrigger = [&] { ++triggers; };
  const QString session = registerAndWaitForBinding();
  ASSERT_FALSE(session.isEmpty());
  backend->activate(session, "other");
  pressOnce(session);
  EXPECT_EQ(triggers, 1);
}

// The portal frontend restarts (an update, a crash): its name changes owner, and the shortcut is
// bound again in a session of the new frontend.
TEST_F(HotkeyPortalTest, ARestartedFrontendLeadsToANewBinding) {
  int triggers = 0;
  GlobalHotkey::shared().onTrigger = [&] { ++triggers; };
  registerAndWaitForBinding();
  ASSERT_EQ(backend->bound.size(), 1);
  environment->restartFrontend();
  ASSERT_TRUE(QTest::qWaitFor([] { return backend->bound.size() == 2 && GlobalHotkey::shared().isRegistered(); },
                              20000));
  pressOnce(backend->bound.last().session);
  EXPECT_EQ(triggers, 1);
}

TEST_F(HotkeyPortalTest, RefusedBindingLeavesOneLogLineAndFallsBack) {
  backend->bindResponse = 2;
  LogLines log;
  GlobalHotkey::shared().registerKey();
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.lines.size() >= 2; }, 20000));
  EXPECT_EQ(log.lines, (QStringList{"trevlo: портал GlobalShortcuts отказал: BindShortcuts: the answer holds no "
                                    "shortcut toggle-mute (response 2)",
                                    // No X server here either.
                                    "trevlo: горячая клавиша недоступна: нет ни портала GlobalShortcuts, ни X11"}));
  EXPECT_FALSE(GlobalHotkey::shared().isRegistered());
}

}  // namespace

#include "HotkeyPortalTest.moc"
