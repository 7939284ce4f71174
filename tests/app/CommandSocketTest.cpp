// The command socket's server against raw clients: what it answers, what it ignores and logs, and
// that a slow or flooding client holds nothing up.
#include "CommandSocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <future>

#include "SystemLog.h"

namespace {

using namespace std::chrono_literals;

class CoreApp : public ::testing::Environment {
 public:
  void SetUp() override { app_ = new QCoreApplication(argc_, argv_); }
  void TearDown() override { delete app_; }

 private:
  QCoreApplication* app_ = nullptr;
  int argc_ = 1;
  char name_[16] = "trevlo-test";
  char* argv_[2] = {name_, nullptr};
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new CoreApp);

// A connected raw client.
int connectTo(const QByteArray& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class CommandServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setSystemLogSinkForTesting([this](const QString& line) { log << line; });
    server = std::make_unique<CommandServer>(dir.path().toLocal8Bit(), CommandServer::Limits{200ms, 2});
    server->on("toggle", [this] { ran << "toggle"; });
    server->on("quit", [this] { ran << "quit"; });
    ASSERT_TRUE(server->listen()) << server->error().toStdString();
    server->start();
  }
  void TearDown() override { setSystemLogSinkForTesting({}); }

  // Sends `bytes` from a raw client and returns what the server answered before closing.
  QByteArray exchange(const QByteArray& bytes) {
    const int fd = connectTo(server->path());
    if (fd < 0) return "<no connection>";
    ::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
    QByteArray answer;
    // The server runs on this thread: keep its loop turning while waiting for the close.
    EXPECT_TRUE(QTest::qWaitFor([&] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) answer.append(buffer, n);
      return n <= 0;
    }, 5000));
    ::close(fd);
    return answer;
  }

  QTemporaryDir dir;
  std::unique_ptr<CommandServer> server;
  QStringList log;
  QStringList ran;
};

TEST_F(CommandServerTest, AnswersKnownVerbsThenRunsThemAndIgnoresTheRestWithALogLine) {
  struct Case {
    QByteArray sent;
    QByteArray answer;
    QString logged;  // start of the one log line, or empty
  };
  const Case cases[] = {
      {"toggle\n", "ok\n", {}},
      {"quit\n", "ok\n", {}},
      {"Toggle\n", "unknown\n", "trevlo: command socket: ignored an unknown command: \"Toggle\""},
      {"tog\x01gle\n", "unknown\n", "trevlo: command socket: ignored an unknown command: \"tog?gle\""},
      {"\n", "unknown\n", "trevlo: command socket: ignored an unknown command: \"\""},
      {"toggle", "", "trevlo: command socket: ignored a command without line end: \"toggle\""},
      {QByteArray(200, 'x'), "", "trevlo: command socket: ignored a command longer than 63 bytes"},
      {"", "", "trevlo: command socket: a client sent no command in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.left(20).toStdString());
    log.clear();
    ran.clear();
    QByteArray sent = c.sent;
    // "without line end": the client stops writing and closes its side.
    if (!sent.isEmpty() && !sent.endsWith('\n') && sent.size() < CommandSocket::kMaxLine) {
      const int fd = connectTo(server->path());
      ASSERT_GE(fd, 0);
      ::send(fd, sent.constData(), static_cast<size_t>(sent.size()), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      EXPECT_TRUE(QTest::qWaitFor([&] { return !log.isEmpty(); }, 5000));
      ::close(fd);
    } else {
      EXPECT_EQ(exchange(sent), c.answer);
    }
    QCoreApplication::processEvents();
    if (c.logged.isEmpty()) {
      EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();
      EXPECT_EQ(ran, QStringList{QString::fromLatin1(c.sent.trimmed())});
    } else {
      ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
      EXPECT_EQ(log[0], c.logged);
      EXPECT_TRUE(ran.isEmpty());
    }
  }
}

TEST_F(CommandServerTest, SilentClientsHoldUpNobodyAndTheSocketIsTheOwnersOnly) {
  struct stat st {};
  ASSERT_EQ(::lstat(server->path().constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two clients that never write take every place; a third is closed at once, and once the silent
  // ones have been dropped a client is served again.
  const int silent1 = connectTo(server->path());
  const int silent2 = connectTo(server->path());
  ASSERT_GE(silent1, 0);
  ASSERT_GE(silent2, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(exchange("toggle\n"), "");
  EXPECT_TRUE(QTest::qWaitFor([&] { return log.size() == 2; }, 5000));
  EXPECT_EQ(exchange("toggle\n"), "ok\n");
  ::close(silent1);
  ::close(silent2);
}

TEST_F(CommandServerTest, ClientDeliversAndReportsRefusalAndAbsence) {
  // The client blocks, so it runs on another thread while this one serves.
  const QByteArray directory = dir.path().toLocal8Bit();
  auto sendAsync = [&](const QByteArray& verb) {
    auto result = std::async(std::launch::async, [=] { return CommandSocket::send(directory, verb, 1s, 5s); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.wait_for(0ms) == std::future_status::ready; }, 10000));
    return result.get();
  };
  EXPECT_EQ(sendAsync("toggle").delivery, CommandSocket::Delivery::delivered);
  const auto refused = sendAsync("dance");
  EXPECT_EQ(refused.delivery, CommandSocket::Delivery::refused);
  EXPECT_EQ(refused.error, QStringLiteral("unknown"));

  // A copy that is gone: no socket, and after the bounded retries the client gives up.
  server.reset();
  EXPECT_FALSE(QFile::exists(dir.filePath(CommandSocket::kFileName)));
  const auto absent = CommandSocket::send(directory, "toggle", 100ms, 1s);
  EXPECT_EQ(absent.delivery, CommandSocket::Delivery::unreachable);
}

// A socket file left by a copy that died is replaced.
TEST(CommandServerStart, ReplacesAStaleSocketFile) {
  QTemporaryDir dir;
  const QByteArray directory = dir.path().toLocal8Bit();
  {
    CommandServer crashed(directory);
    ASSERT_TRUE(crashed.listen());
    // Leave the file behind as a killed process would.
    ::link(crashed.path().constData(), (crashed.path() + ".kept").constData());
  }
  ASSERT_EQ(::rename((CommandSocket::pathIn(directory) + ".kept").constData(), CommandSocket::pathIn(directory).constData()), 0);
  CommandServer next(directory);
  EXPECT_TRUE(next.listen()) << next.error().toStdString();
}

}  // namespace
