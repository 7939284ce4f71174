#include "HelperController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "SystemLog.h"

namespace {

class FlagFile : public ::testing::Test {
 protected:
  void SetUp() override {
    setSystemLogSinkForTesting([this](const QString& line) { log.push_back(line); });
  }
  void TearDown() override { setSystemLogSinkForTesting({}); }

  QByteArray content() const {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
  }
  void put(const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  QTemporaryDir dir;
  QString path = dir.filePath("state");
  QStringList log;
};

TEST_F(FlagFile, WritesExactWordsInPlace) {
  HelperController writer(path);
  writer.set(true);
  EXPECT_EQ(content(), QByteArray("\x6f\x6e"));
  writer.set(false);
  EXPECT_EQ(content(), QByteArray("\x6f\x66\x66"));
  writer.set(true);
  EXPECT_EQ(content(), QByteArray("on")) << "the longer word is cut to the new length";
  EXPECT_EQ(writer.lastWritten(), QString("on"));
  EXPECT_TRUE(log.isEmpty());
  // In place: no temporary file is left beside it.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"state"});
}

TEST_F(FlagFile, FirstCallAlwaysWritesThenOnlyChanges) {
  put("off");
  HelperController writer(path);
  put("junk");
  writer.set(false);
  EXPECT_EQ(content(), "off") << "the first call of a run writes even the same word";
  put("junk");
  writer.set(false);
  EXPECT_EQ(content(), "junk") << "an unchanged word does not touch the file";
}

TEST_F(FlagFile, MissingDirectoryLogsAndRetriesNextCall) {
  const QString sub = dir.filePath("trevlo");
  path = sub + "/state";
  HelperController writer(path);
  writer.set(true);
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(log.first(), QString::fromUtf8("trevlo: не удалось записать флаг (on): ") + QString::fromLocal8Bit(strerror(ENOENT)));
  EXPECT_FALSE(writer.lastWritten().has_value());

  ASSERT_TRUE(QDir().mkdir(sub));
  writer.set(true);
  EXPECT_EQ(content(), "on");
  EXPECT_EQ(log.size(), 1);
}

TEST_F(FlagFile, FailedWriteForgetsLastWord) {
  HelperController writer(path);
  writer.set(true);
  // Make the next write fail: the path becomes a directory.
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_TRUE(QDir().mkdir(path));
  writer.set(false);
  ASSERT_EQ(log.size(), 1);
  EXPECT_TRUE(log.first().startsWith(QString::fromUtf8("trevlo: не удалось записать флаг (off): ")));

  // The file's content is unknown now, so "on" is written again rather than skipped.
  ASSERT_TRUE(QDir().rmdir(path));
  writer.set(true);
  EXPECT_EQ(content(), "on");
  EXPECT_EQ(writer.lastWritten(), QString("on"));
}

TEST_F(FlagFile, RefusesLinksAndFifosPlantedInTheDirectory) {
  const QString victim = dir.filePath("victim");
  {
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("precious");
  }
  ASSERT_EQ(::symlink(victim.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
  HelperController writer(path);
  writer.set(true);
  EXPECT_EQ(log.size(), 1);
  QFile v(victim);
  ASSERT_TRUE(v.open(QIODevice::ReadOnly));
  EXPECT_EQ(v.readAll(), "precious");

  ASSERT_TRUE(QFile::remove(path));
  ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
  writer.set(true);  // must return, not wait for a reader
  EXPECT_EQ(log.size(), 2);
}

}  // namespace

namespace {

TEST_F(FlagFile, LeaveOffWritesOffOnlyAfterThisRunWroteAnotherWord) {
  put("on");
  HelperController idle(path);
  idle.leaveOff();
  EXPECT_EQ(content(), "on") << "a writer that wrote nothing leaves the file alone";

  HelperController writer(path);
  writer.set(false);
  put("mark");
  writer.leaveOff();
  EXPECT_EQ(content(), "mark") << "\"off\" was already the last word";

  writer.set(true);
  writer.leaveOff();
  EXPECT_EQ(content(), "off");
}

// Qt ends the process with exit() when the display goes away, past the application's own quit.
TEST(FlagFileAtExit, TheSharedWriterLeavesOffWhenTheProcessExits) {
  QTemporaryDir dir;
  const QString path = dir.filePath("state");
  EXPECT_EXIT(
      {
        setenv("TREVLO_STATE_FILE", path.toLocal8Bit().constData(), 1);
        HelperController::shared().set(true);
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly) || f.readAll() != "on") std::_Exit(3);
        std::exit(1);
      },
      ::testing::ExitedWithCode(1), "");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "off");
}

}  // namespace

namespace {

// The next member of the flag directory's group must be able to write the file after us: the mode
// is 0664 whatever the umask, but only on a file the writer owns.
TEST_F(FlagFile, ModeLetsTheGroupWriteWhateverTheUmask) {
  struct Case {
    const char* name;
    int existingMode;  // -1: no file yet
    uid_t owner;       // of the existing file
    mode_t expected;
  };
  const uid_t me = ::geteuid();
  const Case cases[] = {
      {"created under umask 022", -1, me, 0664},
      {"our own file, group write missing", 0644, me, 0664},
      {"our own file, private", 0600, me, 0664},
      {"another user's file", 0644, me + 4242, 0644},
  };
  const mode_t saved = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(path);
    if (c.existingMode >= 0) {
      put("off");
      ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), static_cast<mode_t>(c.existingMode)), 0);
      if (c.owner != me) {
        // Changing the owner needs root, as which the tests run.
        ASSERT_EQ(::chown(path.toLocal8Bit().constData(), c.owner, static_cast<gid_t>(-1)), 0) << "needs root";
      }
    }
    HelperController writer(path);
    writer.set(true);
    EXPECT_EQ(content(), "on");
    struct stat st {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
  ::umask(saved);
}

// Who may write, by where this copy stands with logind: only the active session of a seat, or a
// copy with no logind session at all (as before sessions were followed).
TEST_F(FlagFile, WritesOnlyFromTheActiveSessionOrWithoutOne) {
  using Standing = HelperController::Standing;
  const struct {
    const char* what;
    Standing standing;
    bool writes;
  } cases[] = {
      {"no logind session", Standing::sessionless, true},
      {"session not known yet", Standing::unknown, false},
      {"the active session of its seat", Standing::active, true},
      {"an inactive session", Standing::inactive, false},
      {"a session without a seat", Standing::seatless, false},
  };
  for (const auto& c : cases) {
    put("junk");
    HelperController writer(path);
    writer.setStanding(c.standing);
    writer.set(true);
    EXPECT_EQ(content(), c.writes ? "on" : "junk") << c.what;
    EXPECT_EQ(HelperController::mayWrite(c.standing), c.writes) << c.what;
  }
}

// Away from the seat a copy takes back only its own "on", and only while the file is still exactly
// as its write left it; it says once that it waits.
TEST_F(FlagFile, AwayFromTheSeatTakesBackOnlyItsOwnUntouchedOn) {
  using Standing = HelperController::Standing;
  HelperController writer(path);
  writer.setStanding(Standing::active);
  writer.set(true);
  writer.setStanding(Standing::inactive);
  writer.set(false);
  EXPECT_EQ(content(), "off") << "its own on, untouched since";
  writer.set(true);
  EXPECT_EQ(content(), "off");

  writer.setStanding(Standing::active);
  writer.set(true);
  ASSERT_EQ(content(), "on");
  writer.setStanding(Standing::seatless);
  // The seat was handed on: a new file in its place, with the same word.
  const QString next = path + ".new";
  {
    QFile f(next);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("on");
  }
  ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()), 0);
  writer.set(false);
  writer.leaveOff();
  EXPECT_EQ(content(), "on") << "a file it did not write is not its to change";

  ASSERT_EQ(log.size(), 1) << "said once that it waits";
  EXPECT_TRUE(log.first().startsWith("trevlo: waiting")) << log.first().toStdString();
}

}  // namespace
