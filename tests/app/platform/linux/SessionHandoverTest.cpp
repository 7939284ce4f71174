#include "../../DBusTestBus.h"
#include "LogindStandIn.h"

#include "app/core/HelperController.h"
#include "app/core/SystemLog.h"
#include "app/platform/linux/SessionHandover.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QTest>

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace {

using Standing = HelperController::Standing;

DBusTestBus* bus = nullptr;

class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus = new DBusTestBus;
    ASSERT_TRUE(bus->start());
    app_ = new QCoreApplication(argc_, argv_);
  }
  void TearDown() override {
    delete app_;
    delete bus;
  }

 private:
  QCoreApplication* app_ = nullptr;
  int argc_ = 1;
  char name_[16] = "trevlo-test";
  char* argv_[2] = {name_, nullptr};
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// Runs the event loop until `holds` is true; false after `timeoutMs`. (QtTest's QTRY macros only
// return from the test function when they fail, which Google Test does not notice.)
template <typename Holds>
bool eventually(Holds holds, int timeoutMs = 5000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!holds()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(5);
  }
  return true;
}

QByteArray content(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// As the seat daemon hands the flag over: a new file with `word`, mode 0664, renamed over the old one.
void replaceWith(const QString& path, const QByteArray& word) {
  const QString next = path + QStringLiteral(".new");
  {
    QFile file(next);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(word);
  }
  ASSERT_EQ(::chmod(QFile::encodeName(next).constData(), 0664), 0);
  ASSERT_EQ(std::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()), 0);
}

// The application as far as the handover goes: its writer on a flag file in a temporary
// directory, its decision "on" (mode always), its standing and its restatement as main() wires
// them, and its log.
class SessionHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    flag_ = dir_.filePath(QStringLiteral("state"));
    // The system keeps the file, with "off" in it, before any Trevlo starts.
    replaceWith(flag_, "off");
    setSystemLogSinkForTesting([this](const QString& line) { log_ << line; });
    logind_ = std::make_unique<LogindStandIn>(bus->address());
    connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus->address(), QStringLiteral("app")));
    writer_ = std::make_unique<HelperController>(flag_);
    handover_ = std::make_unique<SessionHandover>(
        *connection_, flag_, [this](Standing standing) { writer_->setStanding(standing); },
        [this] {
          ++restatements_;
          writer_->forget();
          writer_->set(true);
        });
  }
  void TearDown() override {
    handover_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("app"));
    logind_.reset();
    setSystemLogSinkForTesting({});
  }

  // Launch: the handover starts looking, then the launch's first decision; it is written once
  // logind has answered, if this copy may write.
  void launch(Standing expected) {
    ASSERT_TRUE(logind_->start());
    handover_->start();
    writer_->set(true);
    ASSERT_TRUE(eventually([&] { return handover_->standing() == expected; }));
  }

  int waitingLines() const { return static_cast<int>(log_.filter(QStringLiteral("trevlo: waiting")).size()); }

  QTemporaryDir dir_;
  QString flag_;
  QStringList log_;
  std::unique_ptr<LogindStandIn> logind_;
  std::unique_ptr<QDBusConnection> connection_;
  std::unique_ptr<HelperController> writer_;
  std::unique_ptr<SessionHandover> handover_;
  int restatements_ = 0;
};

class ActiveSession : public SessionHandoverTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SessionHandoverTest::SetUp();
    logind_->callerOutsideSessions = GetParam();
  }
};

TEST_P(ActiveSession, WritesOnceLogindHasAnsweredAndAgainWhenActiveAgain) {
  launch(Standing::active);
  ASSERT_TRUE(eventually([&] { return content(flag_) == QByteArray("on"); })) << content(flag_).toStdString();
  EXPECT_EQ(restatements_, 1) << "the launch's decision, held back until logind answered";
  EXPECT_EQ(handover_->sessionPath(), LogindStandIn::sessionPath);

  // Another user takes the seat; the system hands them a new file with "off".
  logind_->setActive(false);
  ASSERT_TRUE(eventually([&] { return handover_->standing() == Standing::inactive; }));
  replaceWith(flag_, "off");
  // Our session comes back: our decision stands again, although the writer had "on" as its last word.
  logind_->setActive(true);
  ASSERT_TRUE(eventually([&] { return content(flag_) == QByteArray("on"); }, 1000)) << content(flag_).toStdString();
  EXPECT_EQ(restatements_, 2);
  EXPECT_EQ(waitingLines(), 1);
}

TEST_P(ActiveSession, AHandoverIsRestatedOnlyWhileActive) {
  launch(Standing::active);
  ASSERT_TRUE(eventually([&] { return content(flag_) == QByteArray("on"); })) << content(flag_).toStdString();
  QSignalSpy accessChanges(handover_.get(), &SessionHandover::accessChanged);

  // Handed to another session: the new file is not ours, and nothing of ours reaches it, not a
  // device change, not the quit.
  logind_->setActive(false);
  ASSERT_TRUE(eventually([&] { return handover_->standing() == Standing::inactive; }));
  replaceWith(flag_, "on");
  ASSERT_TRUE(eventually([&] { return accessChanges.count() == 1; })) << accessChanges.count();
  writer_->set(false);
  writer_->set(true);
  writer_->set(false);
  EXPECT_EQ(content(flag_), "on") << "an inactive copy wrote over the seat user's word";
  EXPECT_EQ(restatements_, 1);

  // Ours again; the system's handover finishes after we became active (the new file comes last,
  // after a first restatement it may have refused).
  logind_->setActive(true);
  ASSERT_TRUE(eventually([&] { return restatements_ == 2; })) << restatements_;
  replaceWith(flag_, "off");
  ASSERT_TRUE(eventually([&] { return accessChanges.count() == 2; })) << accessChanges.count();
  ASSERT_TRUE(eventually([&] { return content(flag_) == QByteArray("on"); }, 1000)) << content(flag_).toStdString();
  EXPECT_EQ(restatements_, 3);

  // Changes to other files in the directory are not ours.
  replaceWith(dir_.filePath(QStringLiteral("other")), "x");
  ASSERT_EQ(::chmod(QFile::encodeName(flag_).constData(), 0664), 0);
  ASSERT_TRUE(eventually([&] { return accessChanges.count() == 3; })) << accessChanges.count();
}

INSTANTIATE_TEST_SUITE_P(OwnSessionOrUsersDisplay, ActiveSession, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "outsideSessions" : "inOwnSession"; });

TEST_F(SessionHandoverTest, InactiveAtLaunchWritesNothingUntilActive) {
  logind_->setActiveQuietly(false);
  launch(Standing::inactive);
  writer_->set(false);
  writer_->set(true);
  EXPECT_EQ(content(flag_), "off");
  EXPECT_EQ(waitingLines(), 1);

  logind_->setActive(true);
  ASSERT_TRUE(eventually([&] { return content(flag_) == QByteArray("on"); })) << content(flag_).toStdString();
}

TEST_F(SessionHandoverTest, WithoutASeatItWritesNothingAndSaysSo) {
  // logind calls every session without a seat active.
  logind_->seat.clear();
  launch(Standing::seatless);
  writer_->set(true);
  EXPECT_EQ(restatements_, 0);
  EXPECT_EQ(content(flag_), "off");
  ASSERT_EQ(waitingLines(), 1);
  EXPECT_TRUE(log_.first().contains(QStringLiteral("no seat"))) << qPrintable(log_.first());
}

TEST(SessionHandoverNoLogind, WritesAsAlwaysWithoutLogind) {
  QTemporaryDir dir;
  const QString flag = dir.filePath(QStringLiteral("state"));
  HelperController writer(flag);
  int restatements = 0;
  // The bus has no logind: the lookup fails and the writer stands without a session.
  auto connection = QDBusConnection::connectToBus(bus->address(), QStringLiteral("nologind"));
  SessionHandover handover(
      connection, flag, [&](Standing standing) { writer.setStanding(standing); },
      [&] {
        ++restatements;
        writer.forget();
        writer.set(true);
      });
  QSignalSpy accessChanges(&handover, &SessionHandover::accessChanged);
  handover.start();
  writer.set(true);
  ASSERT_TRUE(eventually([&] { return handover.standing() == Standing::sessionless; }));
  ASSERT_TRUE(eventually([&] { return content(flag) == QByteArray("on"); })) << content(flag).toStdString();
  EXPECT_EQ(restatements, 1);
  EXPECT_TRUE(handover.sessionPath().isEmpty());

  // Nothing follows the flag file's changes without a session.
  replaceWith(flag, "off");
  ASSERT_TRUE(eventually([&] { return accessChanges.count() >= 1; }));
  EXPECT_EQ(content(flag), "off");
  EXPECT_EQ(restatements, 1);
  writer.set(false);
  writer.set(true);
  EXPECT_EQ(content(flag), "on") << "a copy without a session writes as it always did";
  QDBusConnection::disconnectFromBus(QStringLiteral("nologind"));
}

}  // namespace
