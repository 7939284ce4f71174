#include "CommandSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <thread>

#include "SystemLog.h"

namespace {

using Clock = std::chrono::steady_clock;

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

bool socketAddress(const QByteArray& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return false;
  std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
  return true;
}

// What a log line may quote of a client's bytes: printable ASCII, the rest as "?".
QString printable(const QByteArray& bytes) {
  QString out;
  for (const char c : bytes) out += (c >= 0x20 && c < 0x7f) ? QChar::fromLatin1(c) : QChar(u'?');
  return out;
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

namespace CommandSocket {

QByteArray pathIn(const QByteArray& directory) { return directory + '/' + kFileName; }

bool isToken(const QByteArray& bytes) {
  if (bytes.isEmpty() || bytes.size() > kMaxToken) return false;
  for (const char c : bytes) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

SendResult send(const QByteArray& directory, const QByteArray& verb, std::chrono::milliseconds connectWithin,
                std::chrono::milliseconds answerWithin) {
  const QByteArray path = pathIn(directory);
  sockaddr_un address;
  if (!socketAddress(path, address)) return {Delivery::unreachable, QStringLiteral("the socket path is too long")};

  // Connect, trying again while the running copy has not made its socket yet or its queue of
  // waiting connections is full. Non-blocking: a copy that never accepts must not hold us beyond
  // the bound (a blocking connect to a full queue waits for as long as it stays full).
  const auto connectDeadline = Clock::now() + connectWithin;
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {Delivery::unreachable, errnoText(errno)};
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, remainingMs(connectDeadline));
        socklen_t length = sizeof error;
        if (ready <= 0) {
          error = ready == 0 ? ETIMEDOUT : errno;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
          error = errno;
        }
      }
    }
    if (error == 0) break;
    ::close(fd);
    fd = -1;
    const bool worthRetrying = error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EINTR;
    if (!worthRetrying || Clock::now() >= connectDeadline) {
      return {Delivery::unreachable, QString::fromLocal8Bit(path) + QStringLiteral(": ") + errnoText(error)};
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(50), std::chrono::milliseconds(remainingMs(connectDeadline) + 1)));
  }

  const auto answerDeadline = Clock::now() + answerWithin;
  const QByteArray line = verb + '\n';
  qsizetype sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd, line.constData() + sent, static_cast<size_t>(line.size() - sent), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{fd, POLLOUT, 0};
      if (errno == EAGAIN && ::poll(&p, 1, remainingMs(answerDeadline)) == 0) {
        ::close(fd);
        return {Delivery::unreachable, QStringLiteral("no answer")};
      }
      continue;
    }
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      return {Delivery::unreachable, errnoText(error)};
    }
    sent += n;
  }

  // The answer: one short line, read within the bound.
  QByteArray answer;
  while (!answer.contains('\n') && answer.size() < kMaxLine) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(answerDeadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::close(fd);
      return {Delivery::unreachable, QStringLiteral("no answer")};
    }
    char buffer[kMaxLine];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.append(buffer, n);
  }
  ::close(fd);
  if (answer == "ok\n") return {Delivery::delivered, {}};
  if (answer.isEmpty()) return {Delivery::unreachable, QStringLiteral("no answer")};
  return {Delivery::refused, printable(answer.trimmed())};
}

}  // namespace CommandSocket

// One connection: its line is read within the limits, then answered and closed.
class CommandServer::Client : public QObject {
 public:
  Client(CommandServer* server, int fd) : QObject(server), fd(fd), notifier(fd, QSocketNotifier::Read) {
    deadline.setSingleShot(true);
  }
  ~Client() override { ::close(fd); }

  const int fd;
  bool done = false;
  QByteArray buffer;
  QSocketNotifier notifier;
  QTimer deadline;
};

CommandServer::CommandServer(QByteArray directory, Limits limits)
    : path_(CommandSocket::pathIn(directory)), limits_(limits) {}

CommandServer::~CommandServer() {
  notifier_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.constData());
  }
}

void CommandServer::on(const QByteArray& verb, std::function<void()> action) {
  actions_.insert(verb, {[action = std::move(action)](const QByteArray&) { action(); }, false});
}

void CommandServer::on(const QByteArray& verb, std::function<void(const QByteArray& token)> action) {
  actions_.insert(verb, {std::move(action), true});
}

bool CommandServer::listen() {
  sockaddr_un address;
  if (!socketAddress(path_, address)) {
    error_ = QString::fromLocal8Bit(path_) + QStringLiteral(": the path is too long for a socket");
    return false;
  }
  // The caller holds the single-instance lock, so whatever bears the name was left by a copy that
  // died. Only a directory is not ours to remove.
  struct stat st {};
  if (::lstat(path_.constData(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path_.constData());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = errnoText(errno);
    return false;
  }
  // Owner only, before anyone can connect (the directory is private already).
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.constData(), 0600) != 0 || ::listen(fd, limits_.maxClients) != 0) {
    error_ = QString::fromLocal8Bit(path_) + QStringLiteral(": ") + errnoText(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void CommandServer::start() {
  if (fd_ < 0 || notifier_) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { acceptPending(); });
  acceptPause_.setSingleShot(true);
  connect(&acceptPause_, &QTimer::timeout, this, [this] { resumeAccepting(); });
  acceptPending();
}

// The undefined-behaviour sanitizer's type check of a virtual class opens a pipe, which fails
// exactly when the process has run out of descriptors: the two functions that run during such a
// shortage are left out of that check.
#if defined(__GNUC__)
#define TREVLO_NO_TYPE_CHECK __attribute__((no_sanitize("vptr")))
#else
#define TREVLO_NO_TYPE_CHECK
#endif

TREVLO_NO_TYPE_CHECK void CommandServer::resumeAccepting() {
  notifier_->setEnabled(true);
  acceptPending();
}

TREVLO_NO_TYPE_CHECK void CommandServer::acceptPending() {
  ++acceptWakeups_;
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;  // nothing more waiting
      // Out of descriptors or memory: the connection stays queued and the socket stays readable,
      // so the notifier would fire again at once, forever. Rest it and try again after a pause
      // that grows while the shortage lasts.
      notifier_->setEnabled(false);
      const auto pause = failedAccepts_ == 0 ? limits_.acceptPause
                                             : std::min(limits_.acceptPauseMax, acceptPause_.intervalAsDuration() * 2);
      if (failedAccepts_++ == 0) {
        systemLog(QStringLiteral("trevlo: command socket: cannot accept a connection (%1); trying again")
                      .arg(errnoText(error)));
      }
      acceptPause_.start(pause);
      return;
    }
    if (failedAccepts_ > 0) {
      failedAccepts_ = 0;
      systemLog(QStringLiteral("trevlo: command socket: accepting connections again"));
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
      systemLog(QStringLiteral("trevlo: command socket: refused a connection from another user"));
      ::close(fd);
      continue;
    }
    if (clients_ >= limits_.maxClients) {
      ::close(fd);
      continue;
    }
    ++clients_;
    auto* client = new Client(this, fd);
    connect(&client->deadline, &QTimer::timeout, client, [this, client] {
      systemLog(QStringLiteral("trevlo: command socket: a client sent no command in time"));
      finish(client);
    });
    connect(&client->notifier, &QSocketNotifier::activated, client, [this, client] {
      char chunk[CommandSocket::kMaxLine];
      const ssize_t n = ::read(client->fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        if (!client->buffer.isEmpty()) {
          systemLog(QStringLiteral("trevlo: command socket: ignored a command without line end: \"") +
                    printable(client->buffer) + u'"');
        }
        finish(client);
        return;
      }
      client->buffer.append(chunk, n);
      const qsizetype end = client->buffer.indexOf('\n');
      if (end >= 0 && end < CommandSocket::kMaxLine) {
        handleLine(client, client->buffer.left(end));
      } else if (client->buffer.size() >= CommandSocket::kMaxLine) {
        systemLog(QStringLiteral("trevlo: command socket: ignored a command longer than %1 bytes")
                      .arg(CommandSocket::kMaxLine - 1));
        finish(client);
      }
    });
    client->deadline.start(limits_.lineWithin);
  }
}

void CommandServer::handleLine(Client* client, const QByteArray& line) {
  const qsizetype space = line.indexOf(' ');
  const QByteArray verb = space < 0 ? line : line.left(space);
  const auto action = actions_.constFind(verb);
  const bool known = action != actions_.constEnd() && (space < 0 || action->takesToken);
  const QByteArray answer = known ? QByteArrayLiteral("ok\n") : QByteArrayLiteral("unknown\n");
  // The answer fits the socket's buffer; a client that is gone no longer needs it.
  [[maybe_unused]] const ssize_t n = ::send(client->fd, answer.constData(), static_cast<size_t>(answer.size()),
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
  finish(client);
  if (!known) {
    systemLog(QStringLiteral("trevlo: command socket: ignored an unknown command: \"") + printable(line) + u'"');
    return;
  }
  QByteArray token = space < 0 ? QByteArray() : line.mid(space + 1);
  if (space >= 0 && !CommandSocket::isToken(token)) {
    systemLog(QStringLiteral("trevlo: command socket: ignored an activation token that is not up to %1 printable "
                             "characters: \"%2\"")
                  .arg(CommandSocket::kMaxToken)
                  .arg(printable(token)));
    token.clear();
  }
  QMetaObject::invokeMethod(this, [run = action->run, token] { run(token); }, Qt::QueuedConnection);
}

void CommandServer::finish(Client* client) {
  client->notifier.setEnabled(false);
  client->deadline.stop();
  if (client->done) return;
  client->done = true;
  --clients_;
  // Not deleted here: this may run inside the client's own notifier or timer.
  client->deleteLater();
}
