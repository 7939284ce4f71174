// The command socket's server against raw clients: what it answers, what it ignores and logs, and
// that a slow or flooding client holds nothing up.
#include "CommandSocket.h"

#include "CommandLine.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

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
    server->on("settings", [this](const QByteArray& token) {
      ran << "settings";
      tokens << token;
    });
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
  QByteArrayList tokens;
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
      {QByteArray(CommandSocket::kMaxLine + 10, 'x'), "",
       QStringLiteral("trevlo: command socket: ignored a command longer than %1 bytes").arg(CommandSocket::kMaxLine - 1)},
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

// A launcher's activation token rides along with "settings"; what is not a token is dropped (the
// window is still shown) and logged, and a verb that takes none is not understood with one.
TEST_F(CommandServerTest, PassesOnPrintableBoundedTokensOnly) {
  const QByteArray longest(CommandSocket::kMaxToken, 't');
  const QString dropped = QStringLiteral("trevlo: command socket: ignored an activation token that is not up to 255 "
                                         "printable characters: \"%1\"");
  struct Case {
    QByteArray sent;
    QByteArray answer;
    QByteArray token;  // what "settings" got; "-" when it did not run
    QString logged;
  };
  const Case cases[] = {
      {"settings\n", "ok\n", "", {}},
      {"settings 8c3f0a1e9b2d4c7f_TIME123\n", "ok\n", "8c3f0a1e9b2d4c7f_TIME123", {}},
      {"settings " + longest + '\n', "ok\n", longest, {}},
      {"settings " + longest + "t\n", "ok\n", "", dropped.arg(QString::fromLatin1(longest + 't'))},
      {"settings a\x01" "b\n", "ok\n", "", dropped.arg(QStringLiteral("a?b"))},
      {"settings a b\n", "ok\n", "", dropped.arg(QStringLiteral("a b"))},
      {"settings \n", "ok\n", "", dropped.arg(QString())},
      {"toggle abc\n", "unknown\n", "-", "trevlo: command socket: ignored an unknown command: \"toggle abc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.left(40).toStdString());
    log.clear();
    ran.clear();
    tokens.clear();
    EXPECT_EQ(exchange(c.sent), c.answer);
    QCoreApplication::processEvents();
    if (c.token == "-") {
      EXPECT_TRUE(ran.isEmpty());
    } else {
      EXPECT_EQ(ran, QStringList{QStringLiteral("settings")});
      EXPECT_EQ(tokens, QByteArrayList{c.token});
    }
    EXPECT_EQ(log, c.logged.isEmpty() ? QStringList() : QStringList{c.logged});
  }
}

// The second start sends the launcher's token with the verbs that show the window, and only one
// the running copy takes.
TEST(CommandLineRequest, CarriesTheTokenOnlyWhereItShowsTheWindow) {
  using CommandLine::Command;
  const QByteArray longest(CommandSocket::kMaxToken, 't');
  struct Case {
    Command command;
    QByteArray token;
    QByteArray line;
  };
  const Case cases[] = {
      {Command::settings, "abc_TIME7", "settings abc_TIME7"},
      {Command::none, "abc", "settings abc"},
      {Command::settings, "", "settings"},
      {Command::settings, longest, "settings " + longest},
      {Command::settings, longest + 't', "settings"},
      {Command::settings, "a b", "settings"},
      {Command::settings, "a\nquit", "settings"},
      {Command::toggle, "abc", "toggle"},
      {Command::quit, "abc", "quit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandLine::request(c.command, c.token), c.line) << c.token.left(20).toStdString();
    EXPECT_LE(c.line.size() + 1, CommandSocket::kMaxLine) << "the line and its line feed fit the server's limit";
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

// Out of descriptors, accept fails while the connection stays queued: the listener rests between
// attempts instead of waking the loop again at once, and serves the client once descriptors are free.
TEST_F(CommandServerTest, AFailingAcceptPausesInsteadOfSpinning) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The lowest free descriptor number becomes the limit: the server cannot accept.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, server->path().constData(), static_cast<size_t>(server->path().size()));
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const quint64 before = server->acceptWakeups();
  // Pauses of 100, 200 and 400 ms fit three or four attempts into this window; a listener that
  // spins wakes up thousands of times.
  QTest::qWait(600);
  const quint64 wakeups = server->acceptWakeups() - before;
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  EXPECT_GE(wakeups, 2u) << "the accept was not tried again";
  EXPECT_LE(wakeups, 8u);
  ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
  EXPECT_TRUE(log[0].startsWith("trevlo: command socket: cannot accept a connection (")) << log[0].toStdString();

  ::send(fd, "toggle\n", 7, MSG_NOSIGNAL);
  QByteArray answer;
  EXPECT_TRUE(QTest::qWaitFor([&] {
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) answer.append(buffer, n);
    return answer.contains('\n');
  }, 5000));
  EXPECT_EQ(answer, "ok\n");
  EXPECT_TRUE(log.contains("trevlo: command socket: accepting connections again")) << log.join('\n').toStdString();
  ::close(fd);
}

// `Trevlo --toggle` against a copy that never accepts and whose queue of waiting connections is
// full: the client gives up within its bound instead of blocking in connect.
TEST(CommandClient, GivesUpInTimeWhenTheRunningCopyNeverAccepts) {
  QTemporaryDir dir;
  const QByteArray directory = dir.path().toLocal8Bit();
  const QByteArray path = CommandSocket::pathIn(directory);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  bool full = false;
  while (!full && queued.size() < 16) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      queued.push_back(fd);
    } else {
      full = errno == EAGAIN;
      ::close(fd);
    }
  }
  ASSERT_TRUE(full) << "the listener's queue did not fill";

  std::packaged_task<CommandSocket::SendResult()> task([directory] {
    return CommandSocket::send(directory, "toggle", 300ms, 300ms);
  });
  auto result = task.get_future();
  const auto start = std::chrono::steady_clock::now();
  std::thread client(std::move(task));
  if (result.wait_for(10s) != std::future_status::ready) {
    client.detach();
    FAIL() << "the client is still blocked after 10 s";
  }
  client.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.get().delivery, CommandSocket::Delivery::unreachable);
  EXPECT_LT(elapsed, 3s);
  for (const int fd : queued) ::close(fd);
  ::close(listener);
}

// A socket file left by a copy that died is replaced.
TEST(CommandServerStart, ReplacesAStaleSocketFile) {
  QTemporaryDir dir;
  const QByteArray directory = dir.path().toLocal8Bit();
  {
    CommandServer crashed(directory);
    ASSERT_TRUE(crashed.listen());
    // Leave the file behind as a killed process would.
    ASSERT_EQ(::link(crashed.path().constData(), (crashed.path() + ".kept").constData()), 0);
  }
  ASSERT_EQ(::rename((CommandSocket::pathIn(directory) + ".kept").constData(), CommandSocket::pathIn(directory).constData()), 0);
  CommandServer next(directory);
  EXPECT_TRUE(next.listen()) << next.error().toStdString();
}

}  // namespace
