// The real Trevlo program's tray icon over D-Bus: a private session bus with a stand-in panel
// (StatusNotifierWatcher and host), a private X server for Qt's xcb platform. The item registers,
// its icon changes with the state, and the exported menu's "Mute trackpad" flips the flag; also
// when the panel comes up only after Trevlo has started.
#include "DBusTestBus.h"
#include "TrayHostStandIn.h"
#include "platform/linux/XvfbEnvironment.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {

DBusTestBus* bus = nullptr;

class SessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus = new DBusTestBus;
    ASSERT_TRUE(bus->start());
    setenv("DBUS_SESSION_BUS_ADDRESS", qPrintable(bus->address()), 1);
  }
  void TearDown() override { delete bus; }
};
const auto* const sessionBus = ::testing::AddGlobalTestEnvironment(new SessionBus);
const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// What a host draws: the icon's name and its pixmaps, flattened for comparison.
QByteArray iconOf(const TrayHostStandIn& host) {
  QByteArray out = host.itemProperty(QStringLiteral("IconName")).toString().toUtf8();
  const QVariant pixmaps = host.itemProperty(QStringLiteral("IconPixmap"));
  if (pixmaps.canConvert<QDBusArgument>()) {
    const QDBusArgument arg = pixmaps.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      int width = 0, height = 0;
      QByteArray bytes;
      arg.beginStructure();
      arg >> width >> height >> bytes;
      arg.endStructure();
      out += QByteArray::number(width) + "x" + QByteArray::number(height) + ":" + bytes;
    }
    arg.endArray();
  }
  return out;
}

struct Case {
  const char* name;
  bool panelFirst;
  friend std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }
};

// The real program on the test's X server and session bus, with its own home, runtime directory
// and flag file; settings that mute always, switch on.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(QDir().mkpath(dir_.filePath("home/.config/Trevlo")));
    ASSERT_TRUE(QDir().mkpath(dir_.filePath("run")));
    QFile::setPermissions(dir_.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile settings(dir_.filePath("home/.config/Trevlo/Trevlo.conf"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"blockMode": "always", "isEnabled": true})");
  }
  void TearDown() override {
    if (app_.state() != QProcess::NotRunning) {
      app_.terminate();
      if (!app_.waitForFinished(10000)) app_.kill();
      app_.waitForFinished(5000);
    }
  }

  void startTrevlo() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir_.filePath("home"));
    env.insert("XDG_CONFIG_HOME", dir_.filePath("home/.config"));
    env.insert("XDG_RUNTIME_DIR", dir_.filePath("run"));
    env.insert("TREVLO_STATE_FILE", flagPath());
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.filePath("no-system-bus"));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("LANG", "C.UTF-8");
    env.insert("LANGUAGE", "en");
    env.remove("WAYLAND_DISPLAY");
    app_.setProcessEnvironment(env);
    app_.setProgram(QStringLiteral(TREVLO_APP_BINARY));
    app_.setStandardOutputFile(dir_.filePath("trevlo.log"));
    app_.setStandardErrorFile(dir_.filePath("trevlo.log"), QIODevice::Append);
    app_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    app_.start();
    ASSERT_TRUE(app_.waitForStarted(10000));
  }

  QString flagPath() const { return dir_.filePath("state"); }
  bool waitForFlag(const QByteArray& word) {
    return QTest::qWaitFor([&] { return readFile(flagPath()) == word; }, 20000);
  }

  QTemporaryDir dir_;
  QProcess app_;
};

class TrayOverDBus : public TrayTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TrayOverDBus, ItemRegistersFollowsTheStateAndItsMenuMutes) {
  TrayHostStandIn host(bus->address());
  if (GetParam().panelFirst) {
    ASSERT_TRUE(host.start());
  }
  startTrevlo();
  // The launch has run (its first decision is in the file) before a late panel comes up.
  ASSERT_TRUE(waitForFlag("on")) << readFile(dir_.filePath("trevlo.log")).toStdString();
  if (!GetParam().panelFirst) {
    ASSERT_TRUE(host.start());
  }

  ASSERT_TRUE(QTest::qWaitFor([&] { return !host.items.isEmpty(); }, 20000))
      << "no item registered; " << readFile(dir_.filePath("trevlo.log")).toStdString();
  QByteArray muted;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(muted = iconOf(host)).isEmpty(); }, 10000));

  const std::optional<int> entry = host.menuEntry(QStringLiteral("Mute trackpad"));
  ASSERT_TRUE(entry.has_value()) << "the exported menu has no \"Mute trackpad\"";
  ASSERT_TRUE(host.clickMenuEntry(*entry));
  EXPECT_TRUE(waitForFlag("off"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return iconOf(host) != muted; }, 10000)) << "the icon did not change";

  ASSERT_TRUE(host.clickMenuEntry(*entry));
  EXPECT_TRUE(waitForFlag("on"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return iconOf(host) == muted; }, 10000));
}

// Runs a tool to its end (bounded) and returns what it printed.
QString run(const QString& program, const QStringList& arguments) {
  QProcess tool;
  tool.start(program, arguments);
  if (!tool.waitForFinished(10000)) return {};
  return QString::fromUtf8(tool.readAllStandardOutput());
}

// An XEmbed tray (wmsystemtray, as a normal window) that comes up after Trevlo: the icon is
// embedded in it.
TEST_F(TrayTest, XEmbedTrayThatComesLaterGetsTheIcon) {
  startTrevlo();
  ASSERT_TRUE(waitForFlag("on")) << readFile(dir_.filePath("trevlo.log")).toStdString();

  QProcess host;
  host.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  host.setStandardOutputFile(QProcess::nullDevice());
  host.setStandardErrorFile(QProcess::nullDevice());
  host.start(QStringLiteral("wmsystemtray"), {"--non-wmaker"});
  ASSERT_TRUE(host.waitForStarted(10000)) << "wmsystemtray: " << host.errorString().toStdString()
                                          << " (see packages.txt)";
  // Its window holds the icons it embeds.
  const auto embedded = [] {
    const QStringList tree = run("xwininfo", {"-root", "-tree"}).split('\n');
    for (const QString& line : tree) {
      if (!line.contains(R"(("wmsystemtray0" "wmsystemtray"))")) continue;
      const QString window = line.trimmed().section(' ', 0, 0);
      return run("xwininfo", {"-tree", "-id", window}).contains(R"(("Trevlo" "Trevlo"))");
    }
    return false;
  };
  EXPECT_TRUE(QTest::qWaitFor(embedded, 20000)) << "the icon never reached the tray";
  host.kill();
  host.waitForFinished(5000);
}

INSTANTIATE_TEST_SUITE_P(Panel, TrayOverDBus,
                         ::testing::Values(Case{"PanelBeforeTrevlo", true}, Case{"PanelAfterTrevlo", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
