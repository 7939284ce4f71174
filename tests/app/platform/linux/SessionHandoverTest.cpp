#include "../../DBusTestBus.h"
#include "LogindStandIn.h"

#include "app/core/HelperController.h"
#include "app/platform/linux/SessionHandover.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <memory>

namespace {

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

QByteArray content(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void overwrite(const QString& path, const QByteArray& word) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(word);
}

// The application as far as the handover goes: its writer on a flag file in a temporary
// directory, its decision "on" (mode always), and its restatement as main() wires it.
class SessionHandoverTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    flag_ = dir_.filePath(QStringLiteral("state"));
    logind_ = std::make_unique<LogindStandIn>(bus->address());
    logind_->callerOutsideSessions = GetParam();
    ASSERT_TRUE(logind_->start());
    connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus->address(), QStringLiteral("app")));
    writer_ = std::make_unique<HelperController>(flag_);
    handover_ = std::make_unique<SessionHandover>(*connection_, flag_, [this] {
      ++restatements_;
      writer_->forget();
      writer_->set(true);
    });
  }
  void TearDown() override {
    handover_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("app"));
    logind_.reset();
  }

  // Launch: the first word, then the handover follows the (active) session.
  void launch() {
    writer_->set(true);
    ASSERT_EQ(content(flag_), "on");
    handover_->start();
    QTRY_COMPARE(handover_->sessionPath(), LogindStandIn::sessionPath);
    QTRY_VERIFY(handover_->isActive());
  }

  QTemporaryDir dir_;
  QString flag_;
  std::unique_ptr<LogindStandIn> logind_;
  std::unique_ptr<QDBusConnection> connection_;
  std::unique_ptr<HelperController> writer_;
  std::unique_ptr<SessionHandover> handover_;
  int restatements_ = 0;
};

TEST_P(SessionHandoverTest, BecomingActiveAgainWritesTheDecisionWithinASecond) {
  launch();
  // Another user takes the seat; the system says "off" for them.
  logind_->setActive(false);
  QTRY_VERIFY(!handover_->isActive());
  overwrite(flag_, "off");
  // Our session comes back: our decision stands again, although the writer had "on" as its last word.
  logind_->setActive(true);
  QTRY_COMPARE_WITH_TIMEOUT(content(flag_), QByteArray("on"), 1000);
  EXPECT_EQ(restatements_, 1);
}

TEST_P(SessionHandoverTest, AccessChangeOnTheFlagFileRestatesOnlyWhileActive) {
  launch();
  QSignalSpy accessChanges(handover_.get(), &SessionHandover::accessChanged);

  // The handover to another session: "off", then the access list changes, and we are inactive.
  logind_->setActive(false);
  QTRY_VERIFY(!handover_->isActive());
  overwrite(flag_, "off");
  ASSERT_EQ(::chmod(QFile::encodeName(flag_).constData(), 0664), 0);
  QTRY_COMPARE(accessChanges.count(), 1);
  EXPECT_EQ(content(flag_), "off") << "an inactive session must not take the flag back";
  EXPECT_EQ(restatements_, 0);

  // Our session again; the system's handover finishes after we became active (the access change
  // comes last, after a first restatement it may have refused).
  logind_->setActive(true);
  QTRY_COMPARE(restatements_, 1);
  overwrite(flag_, "off");
  ASSERT_EQ(::chmod(QFile::encodeName(flag_).constData(), 0660), 0);
  QTRY_COMPARE(accessChanges.count(), 2);
  QTRY_COMPARE_WITH_TIMEOUT(content(flag_), QByteArray("on"), 1000);
  EXPECT_EQ(restatements_, 2);

  // Changes to other files in the directory are not ours.
  overwrite(dir_.filePath(QStringLiteral("other")), "x");
  ASSERT_EQ(::chmod(QFile::encodeName(dir_.filePath(QStringLiteral("other"))).constData(), 0600), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(flag_).constData(), 0664), 0);
  QTRY_COMPARE(accessChanges.count(), 3);
}

INSTANTIATE_TEST_SUITE_P(OwnSessionOrUsersDisplay, SessionHandoverTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "outsideSessions" : "inOwnSession"; });

TEST(SessionHandoverNoLogind, StaysQuietWithoutLogind) {
  QTemporaryDir dir;
  const QString flag = dir.filePath(QStringLiteral("state"));
  int restatements = 0;
  // The bus has no logind: the lookup fails and nothing is followed, also not the flag file.
  auto connection = QDBusConnection::connectToBus(bus->address(), QStringLiteral("nologind"));
  SessionHandover handover(connection, flag, [&] { ++restatements; });
  handover.start();
  QSignalSpy accessChanges(&handover, &SessionHandover::accessChanged);
  overwrite(flag, "off");
  ASSERT_EQ(::chmod(QFile::encodeName(flag).constData(), 0600), 0);
  QTRY_COMPARE(accessChanges.count(), 1);
  EXPECT_TRUE(handover.sessionPath().isEmpty());
  EXPECT_EQ(restatements, 0);
  QDBusConnection::disconnectFromBus(QStringLiteral("nologind"));
}

}  // namespace
