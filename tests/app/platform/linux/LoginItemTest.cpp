/*
 * Tests the Linux login autostart: the desktop entry text that LoginAutostart builds, and
 * LoginItem's toggle and isEnabled working on real files. A global environment creates the
 * QCoreApplication whose applicationFilePath the written entry must name. Each fixture test points
 * XDG_CONFIG_HOME into its own temporary directory, so entries land there and not in the user's
 * config. LogLines captures the system log so tests can require silence on success and exactly one
 * line on failure.
 */
#include "LogLines.h"

#include "app/platform/linux/LoginAutostart.h"
#include "app/platform/LoginItem.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

// Creates one QCoreApplication before any test runs and deletes it after all of them.
class CoreApp : public ::testing::Environment {
 public:
  void SetUp() override { app_ = new QCoreApplication(argc_, argv_); }
  void TearDown() override { delete app_; }

 private:
  QCoreApplication* app_ = nullptr;
  // QCoreApplication keeps references to argc and argv, so they are members that outlive it, not
  // locals of SetUp.
  int argc_ = 1;
  char name_[16] = "trevlo-test";
  char* argv_[2] = {name_, nullptr};
};
// Registered during static initialisation so it exists before RUN_ALL_TESTS; gtest owns and
// deletes the environment.
const auto* const env = ::testing::AddGlobalTestEnvironment(new CoreApp);

QByteArray readAll(const QString& path) {
  QFile file(path);
  // A missing or unreadable file yields an empty array, which tests compare against expected
  // content.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  // Also fails on a short write, not only when the file cannot be opened.
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

TEST(AutostartEntry, StartsTheGivenBinary) {
  EXPECT_EQ(LoginAutostart::desktopEntry("/usr/bin/Trevlo"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.5\n"
            "Name=Trevlo\n"
            "Comment=Mutes the trackpad while a chosen mouse is connected\n"
            "Exec=\"/usr/bin/Trevlo\"\n"
            "TryExec=/usr/bin/Trevlo\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntry, QuotesAndEscapesAnAwkwardPath) {
  // The path holds a space, $, a quote, a backslash, %, a non-ASCII letter and a line break
  // followed by a forged Exec key.
  const QByteArray entry = LoginAutostart::desktopEntry(QString::fromUtf8("/opt/my apps/$x\"y\\z%1é\nExec=/bin/evil"));
  // Quoting (\$ \" \\ and %%), then the value's own escaping (\ doubled, line break as \n):
  // the line break cannot start a second key.
  EXPECT_TRUE(entry.contains("\nExec=\"/opt/my apps/\\\\$x\\\\\"y\\\\\\\\z%%1\xc3\xa9\\nExec=/bin/evil\"\n"))
      << entry.toStdString();
  // TryExec is not quoted, so only the value's own escaping shows: the backslash doubled and the
  // line break as \n.
  EXPECT_TRUE(entry.contains("\nTryExec=/opt/my apps/$x\"y\\\\z%1\xc3\xa9\\nExec=/bin/evil\n")) << entry.toStdString();
  // Exactly one Exec key shows that the embedded line break did not start a line of its own.
  EXPECT_EQ(entry.count("\nExec="), 1);
}

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The last argument 1 overwrites any value left by an earlier test.
    setenv("XDG_CONFIG_HOME", qPrintable(dir_.filePath("config")), 1);
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  QString entry() const { return dir_.filePath("config/autostart/" + LoginAutostart::entryName()); }
  QString legacyEntry() const { return dir_.filePath("config/autostart/trevlo.desktop"); }

  QTemporaryDir dir_;
};

TEST_F(LoginItemTest, ToggleRegistersThenUnregisters) {
  LogLines log;
  // Confirms entryPath follows XDG_CONFIG_HOME before anything is written there.
  ASSERT_EQ(LoginAutostart::entryPath(), entry());
  EXPECT_FALSE(LoginItem::isEnabled());

  LoginItem::toggle();
  EXPECT_TRUE(LoginItem::isEnabled());
  EXPECT_EQ(readAll(entry()), LoginAutostart::desktopEntry(QCoreApplication::applicationFilePath()));

  LoginItem::toggle();
  EXPECT_FALSE(QFile::exists(entry()));
  EXPECT_FALSE(LoginItem::isEnabled());
  // A successful register and unregister log nothing.
  EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(LoginItemTest, HiddenOrSwitchedOffEntryCountsAsOffAndToggleRegistersAgain) {
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("config/autostart")));
  struct Case {
    const char* name;
    QByteArray content;
    bool enabled;
  };
  // Every case rewrites the same file in turn. Only the [Desktop Entry] group counts, Hidden=1
  // counts as hidden, and an empty file counts as enabled.
  const Case cases[] = {
      {"hidden", "[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n", false},
      {"hidden with spaces", "[Desktop Entry]\nHidden = true\n", false},
      {"explicitly not hidden", "[Desktop Entry]\nExec=/x\nHidden=false\n", true},
      {"Hidden in another group", "[Desktop Entry]\nExec=/x\n[Desktop Action x]\nHidden=true\n", true},
      {"empty file", "", true},
      {"switched off by GNOME", "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
      {"switched on by GNOME", "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=true\n", true},
      {"hidden as 1", "[Desktop Entry]\nHidden=1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(entry(), c.content));
    EXPECT_EQ(LoginItem::isEnabled(), c.enabled);
  }

  // Toggling a present but switched-off entry registers again, replacing the file with a full
  // entry rather than deleting it.
  ASSERT_TRUE(writeFile(entry(), cases[5].content));  // switched off by GNOME
  LoginItem::toggle();
  EXPECT_TRUE(LoginItem::isEnabled());
  EXPECT_EQ(readAll(entry()), LoginAutostart::desktopEntry(QCoreApplication::applicationFilePath()));
}

// An entry that an earlier version wrote under the old name keeps counting (and starting Trevlo)
// until the user toggles; then only the new name is left, or nothing.
TEST_F(LoginItemTest, EarlierVersionsEntryCountsUntilToggledThenMovesOrGoes) {
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("config/autostart")));
  const QByteArray on = "[Desktop Entry]\nType=Application\nExec=/usr/bin/Trevlo\n";
  const QByteArray off = on + "Hidden=true\n";

  ASSERT_TRUE(writeFile(legacyEntry(), on));
  EXPECT_TRUE(LoginItem::isEnabled());
  LoginItem::toggle();  // unregisters: the old entry goes
  EXPECT_FALSE(QFile::exists(legacyEntry()));
  EXPECT_FALSE(QFile::exists(entry()));
  EXPECT_FALSE(LoginItem::isEnabled());

  ASSERT_TRUE(writeFile(legacyEntry(), off));
  EXPECT_FALSE(LoginItem::isEnabled());
  LoginItem::toggle();  // registers under the new name; the old one would start a second copy
  EXPECT_FALSE(QFile::exists(legacyEntry()));
  EXPECT_EQ(readAll(entry()), LoginAutostart::desktopEntry(QCoreApplication::applicationFilePath()));
  EXPECT_TRUE(LoginItem::isEnabled());

  // Both present: the new name decides.
  ASSERT_TRUE(writeFile(legacyEntry(), on));
  ASSERT_TRUE(writeFile(entry(), off));
  EXPECT_FALSE(LoginItem::isEnabled());
}

TEST_F(LoginItemTest, DefaultsToDotConfigUnderHome) {
  const QByteArray home = qgetenv("HOME");
  setenv("HOME", qPrintable(dir_.path()), 1);
  // Both an empty and a relative XDG_CONFIG_HOME are ignored, so the path falls back to
  // HOME/.config.
  for (const char* xdg : {"", "relative/config"}) {
    SCOPED_TRACE(xdg);
    setenv("XDG_CONFIG_HOME", xdg, 1);
    EXPECT_EQ(LoginAutostart::entryPath(), dir_.filePath(".config/autostart/" + LoginAutostart::entryName()));
  }
  unsetenv("XDG_CONFIG_HOME");
  LoginItem::toggle();
  EXPECT_TRUE(QFile::exists(dir_.filePath(".config/autostart/" + LoginAutostart::entryName())));
  // Restores HOME for later tests; the EXPECTs above do not abort, so this line is always reached.
  setenv("HOME", home.constData(), 1);
}

// The tests run as root, whom a read-only directory does not stop; the autostart directory is
// made unusable instead: its parent is a regular file, or the entry's name is taken by a directory.
TEST_F(LoginItemTest, FailureLogsOneLineAndChangesNothing) {
  LogLines log;
  // XDG_CONFIG_HOME names a regular file, so the autostart directory cannot be created beneath it.
  ASSERT_TRUE(writeFile(dir_.filePath("file"), "not a directory"));
  setenv("XDG_CONFIG_HOME", qPrintable(dir_.filePath("file")), 1);
  LoginItem::toggle();
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith("trevlo: не удалось переключить автозапуск: ")) << log.lines[0].toStdString();
  EXPECT_EQ(readAll(dir_.filePath("file")), "not a directory");
  EXPECT_FALSE(LoginItem::isEnabled());

  log.lines.clear();
  setenv("XDG_CONFIG_HOME", qPrintable(dir_.filePath("config")), 1);
  // A directory now sits at the entry's path, so writing the entry must fail.
  ASSERT_TRUE(QDir().mkpath(entry() + "/inside"));
  LoginItem::toggle();
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_TRUE(log.lines[0].startsWith("trevlo: не удалось переключить автозапуск: ")) << log.lines[0].toStdString();
  EXPECT_TRUE(QDir(entry() + "/inside").exists());
  // The autostart directory must hold nothing but the blocking directory, so a failed write may
  // leave no stray files behind.
  EXPECT_EQ(QDir(dir_.filePath("config/autostart")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
            QStringList{LoginAutostart::entryName()});
  EXPECT_FALSE(LoginItem::isEnabled());
}

}  // namespace
