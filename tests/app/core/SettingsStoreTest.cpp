/*
 * Tests a settings store kept as one JSON object in a file opened by path. The cases cover several
 * situations: a file that cannot be read gives the defaults and is moved aside to a fresh copy,
 * but only when the first write comes; a linked file is written through its link; unknown keys and
 * edits made on disk between writes survive a write; a FIFO or a folder counts as no settings; and
 * a write cut short leaves the old file whole and is done again by `sync`. The `SettingsFile`
 * fixture gives each test its own temporary folder and gathers the log lines through the testing
 * sink.
 */
#include "SettingsStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <ostream>
#include <string>

#include "SystemLog.h"

namespace {

// Returns the marker "<missing>" when the file cannot be opened, so a test that expects the file's
// bytes fails with a readable value instead of matching an empty array.
QByteArray readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

// ASSERT inside a void helper returns only from the helper on failure, and the calling test then
// goes on with whatever was written.
void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

// A file that does not parse as a JSON object gives an empty object, so comparing the result with
// an expected object also fails for broken content.
QJsonObject json(const QString& path) { return QJsonDocument::fromJson(readAll(path)).object(); }

// A folder holding Trevlo.conf, and the log lines written meanwhile.
class SettingsFile : public ::testing::Test {
 protected:
  SettingsFile() {
    // Every log line written while the fixture lives is appended to `log`, so each test can count
    // and inspect the lines.
    setSystemLogSinkForTesting([this](const QString& line) { log << line; });
  }
  // The sink is reset so that later tests do not push lines into a list whose fixture is already
  // destroyed.
  ~SettingsFile() override { setSystemLogSinkForTesting({}); }

  QString path() const { return dir.filePath("Trevlo.conf"); }
  // Every file in the folder other than Trevlo.conf.
  QStringList others() const {
    // Hidden and system entries are listed too, so a copy moved aside or a leftover temporary file
    // is counted whatever its name or type.
    QStringList out = QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden);
    out.removeAll("Trevlo.conf");
    return out;
  }

  // Removed with its whole contents when the fixture is destroyed, so each test starts in an empty
  // folder.
  QTemporaryDir dir;
  QStringList log;
};

struct Unreadable {
  const char* name;
  QByteArray bytes;
  friend std::ostream& operator<<(std::ostream& os, const Unreadable& c) { return os << c.name; }
};

class UnreadableFile : public SettingsFile, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableFile, GivesTheDefaultsAndIsMovedAsideBeforeTheFirstWrite) {
  const QByteArray original = GetParam().bytes;
  writeAll(path(), original);

  // Only opening and reading happen here: no key is visible, the bytes on disk are untouched and
  // nothing has been moved aside yet.
  SettingsStore store = SettingsStore::atPath(path());
  EXPECT_FALSE(store.hasObjectForKey("blockMode"));
  EXPECT_FALSE(store.hasObjectForKey("selectedDeviceIDs"));
  EXPECT_EQ(readAll(path()), original) << "reading changes nothing";
  EXPECT_TRUE(others().isEmpty());

  // Cleared so that the single line checked below is the one written by the first write.
  log.clear();
  store.setBool(false, "isEnabled");

  const QStringList aside = others();
  ASSERT_EQ(aside.size(), 1) << aside.join(", ").toStdString();
  EXPECT_TRUE(aside[0].startsWith("Trevlo.conf.unreadable-")) << aside[0].toStdString();
  EXPECT_EQ(readAll(dir.filePath(aside[0])), original) << "the user's bytes are kept as they were";
  // The new file holds only the key just written, and nothing from the unreadable content is
  // merged in. In the first case, for example, its "blockMode": "always" does not come back.
  EXPECT_EQ(json(path()), QJsonObject({{"isEnabled", false}}));

  // One line names both the original path and the path of the copy, so a user can find their old
  // bytes.
  ASSERT_EQ(log.size(), 1) << log.join("\n").toStdString();
  EXPECT_TRUE(log[0].startsWith("trevlo: ")) << log[0].toStdString();
  EXPECT_TRUE(log[0].contains(path())) << log[0].toStdString();
  EXPECT_TRUE(log[0].contains(dir.filePath(aside[0]))) << log[0].toStdString();

  // From now on the file is the store's own: later writes move nothing more.
  store.setObject("always", "blockMode");
  EXPECT_EQ(others(), aside);
  EXPECT_EQ(json(path()), QJsonObject({{"isEnabled", false}, {"blockMode", "always"}}));
}

// Each input must fail to load. "OverTheSizeLimit" is valid JSON, but padding a string with
// kMaxFileSize characters pushes the whole file past the limit; "NestedTooDeeply" opens 5000
// arrays inside each other.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableFile,
    ::testing::Values(
        Unreadable{"StrayCharacterAfterTheObject",
                   R"({"selectedDeviceIDs": ["Wireless Mouse#76:617"], "blockMode": "always"}x)"},
        Unreadable{"SecondObject", R"({"blockMode": "always"} {"isEnabled": true})"},
        Unreadable{"OverTheSizeLimit", R"({"blockMode": "always", "pad": ")" +
                                           QByteArray(SettingsStore::kMaxFileSize, 'x') + R"("})"},
        Unreadable{"NestedTooDeeply", R"({"blockMode": "always", "deep": )" + QByteArray(5000, '[') +
                                          QByteArray(5000, ']') + "}"},
        Unreadable{"NotAnObject", R"(["Wireless Mouse#76:617"])"},
        Unreadable{"NotJson", "selectedDeviceIDs=Wireless Mouse#76:617\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Trevlo.conf as a dotfile manager keeps it: a link into another folder. An unreadable target is
// kept aside beside the target, the new settings go through the link, and the link stays a link.
TEST_F(SettingsFile, ALinkedFileStaysALinkWhenItsTargetIsUnreadable) {
  // The real file lives in a subfolder, and the path the store is given is a symbolic link to it.
  ASSERT_TRUE(QDir(dir.path()).mkdir("dotfiles"));
  const QString target = dir.filePath("dotfiles/Trevlo.conf");
  writeAll(target, R"({"blockMode": "always"} trailing)");
  ASSERT_TRUE(QFile::link(target, path()));

  SettingsStore store = SettingsStore::atPath(path());
  EXPECT_FALSE(store.hasObjectForKey("blockMode"));
  store.setBool(false, "isEnabled");

  EXPECT_EQ(QFileInfo(path()).symLinkTarget().toStdString(), target.toStdString()) << "the link itself is neither moved nor replaced";
  EXPECT_TRUE(others().isEmpty()) << others().join(", ").toStdString();
  EXPECT_EQ(json(target), QJsonObject({{"isEnabled", false}}));
  // The copy is looked for beside the target, in the subfolder, and not beside the link.
  QStringList aside = QDir(dir.filePath("dotfiles")).entryList(QDir::Files);
  aside.removeAll("Trevlo.conf");
  ASSERT_EQ(aside.size(), 1) << aside.join(", ").toStdString();
  EXPECT_TRUE(aside[0].startsWith("Trevlo.conf.unreadable-")) << aside[0].toStdString();
  EXPECT_EQ(readAll(dir.filePath("dotfiles/" + aside[0])), R"({"blockMode": "always"} trailing)");

  // Later writes also go through the link.
  store.setObject("always", "blockMode");
  EXPECT_TRUE(QFileInfo(path()).isSymLink());
  EXPECT_EQ(json(target), QJsonObject({{"isEnabled", false}, {"blockMode", "always"}}));
}

// Two separate stores each meet an unreadable file, so the two copies need distinct names for the
// first one to survive the second.
TEST_F(SettingsFile, AnEarlierCopyIsNeverReplaced) {
  writeAll(path(), "first {");
  SettingsStore::atPath(path()).setBool(true, "isEnabled");
  writeAll(path(), "second {");
  SettingsStore::atPath(path()).setBool(true, "isEnabled");

  const QStringList aside = others();
  ASSERT_EQ(aside.size(), 2) << aside.join(", ").toStdString();
  QStringList contents{readAll(dir.filePath(aside[0])), readAll(dir.filePath(aside[1]))};
  // Sorted because the order of names in the listing need not follow the order in which the copies
  // were made.
  contents.sort();
  EXPECT_EQ(contents, QStringList({"first {", "second {"}));
}

TEST_F(SettingsFile, KeysTheApplicationDoesNotKnowAndEditsMadeMeanwhileStay) {
  writeAll(path(), R"({"blockMode": "always", "windowGeometry": {"x": 10, "y": [1, 2]}, "note": "mine"})");
  SettingsStore store = SettingsStore::atPath(path());

  // Edited by hand while the application runs.
  QJsonObject edited = json(path());
  edited.insert("addedByHand", 7);
  writeAll(path(), QJsonDocument(edited).toJson());

  store.setBool(false, "isEnabled");
  const QJsonObject after = json(path());
  EXPECT_EQ(after.value("windowGeometry"), QJsonObject({{"x", 10}, {"y", QJsonArray({1, 2})}}));
  EXPECT_EQ(after.value("note"), "mine");
  EXPECT_EQ(after.value("addedByHand"), 7);
  EXPECT_EQ(after.value("blockMode"), "always");
  EXPECT_EQ(after.value("isEnabled"), false);
  EXPECT_TRUE(others().isEmpty());
}

// A FIFO, a directory: never opened for reading in a way that could block; they hold no settings.
TEST_F(SettingsFile, SomethingOtherThanAFileCountsAsNoSettings) {
  // Opening a FIFO for reading blocks until a writer appears, so if the store opened it this way
  // the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
  SettingsStore fifo = SettingsStore::atPath(path());
  EXPECT_FALSE(fifo.hasObjectForKey("isEnabled"));
  ASSERT_EQ(log.size(), 1);
  EXPECT_TRUE(log[0].contains("not a regular file")) << log[0].toStdString();

  const QString folder = dir.filePath("folder");
  ASSERT_TRUE(QDir().mkdir(folder));
  // A folder behaves the same; here only the empty result is checked, not the log.
  EXPECT_FALSE(SettingsStore::atPath(folder).hasObjectForKey("isEnabled"));
}

// The disk fills up while the new file is written (a file size limit stands in for it): the
// previous file stays whole, nothing half-written is left, the failure is logged, and the change
// is written by the next attempt.
TEST_F(SettingsFile, AnInterruptedWriteLeavesThePreviousFileWhole) {
  // A hundred IDs make the file far larger than the 512-byte limit set below, so rewriting it must
  // fail part way.
  QJsonArray many;
  for (int i = 0; i < 100; ++i) many.append(QStringLiteral("Mouse number %1#1133:%1").arg(i));
  writeAll(path(), QJsonDocument(QJsonObject({{"selectedDeviceIDs", many}, {"note", "mine"}})).toJson());
  const QByteArray before = readAll(path());
  SettingsStore store = SettingsStore::atPath(path());

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
  // test process.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  many.append("One more#1:1");
  store.setObject(many.toVariantList(), "selectedDeviceIDs");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousHandler);

  // The old bytes are still there and no temporary file is left, so the new content was written to
  // a separate file that was dropped when the write failed.
  EXPECT_EQ(readAll(path()), before);
  EXPECT_TRUE(others().isEmpty()) << others().join(", ").toStdString();
  ASSERT_EQ(log.size(), 1) << log.join("\n").toStdString();
  EXPECT_TRUE(log[0].contains("cannot save")) << log[0].toStdString();

  // Once the limit is restored, the pending change is written: 100 IDs plus "One more" gives 101,
  // and the key the store never set is kept.
  store.sync();
  EXPECT_EQ(json(path()).value("selectedDeviceIDs").toArray().size(), 101);
  EXPECT_EQ(json(path()).value("note"), "mine");
}

}  // namespace
