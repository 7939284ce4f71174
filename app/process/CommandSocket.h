#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;

// Command-line control of the running copy (`Trevlo --settings | --toggle | --quit`): a Unix
// stream socket, trevlo.sock, in the same private runtime directory as the single-instance lock.
// A client sends one verb and a line feed; the running copy answers "ok" and a line feed for a
// verb it knows, then runs it, and "unknown" and a line feed for anything else. A verb that brings
// a window forward may carry the launcher's activation token after one space: "settings <token>".
namespace CommandSocket {

inline constexpr char kFileName[] = "trevlo.sock";
// Longest activation token passed on; longer ones are not passed on.
inline constexpr int kMaxToken = 255;
// Longest line a client may send, line feed included: a verb, a space and a token.
inline constexpr int kMaxLine = 32 + kMaxToken + 1;

// An activation token as passed on: 1 to kMaxToken bytes of printable ASCII without spaces.
bool isToken(const QByteArray& bytes);

QByteArray pathIn(const QByteArray& directory);

enum class Delivery { delivered, refused, unreachable };
struct SendResult {
  Delivery delivery = Delivery::unreachable;
  QString error;  // for refused and unreachable
};

// Sends `verb` to the copy listening in `directory`. A socket that is missing or not listening yet
// (the copy is still starting) is tried again every 50 ms for `connectWithin`; the answer is awaited
// for `answerWithin`.
SendResult send(const QByteArray& directory, const QByteArray& verb,
                std::chrono::milliseconds connectWithin = std::chrono::seconds(5),
                std::chrono::milliseconds answerWithin = std::chrono::seconds(10));

}  // namespace CommandSocket

// The running copy's end of the socket. Main thread only.
class CommandServer : public QObject {
 public:
  // A client that has not sent its whole line by then is dropped; at most `maxClients` are served
  // at once, further ones are closed at once.
  // A failing accept (out of descriptors) is tried again after `acceptPause`, doubling up to
  // `acceptPauseMax` while it keeps failing.
  struct Limits {
    std::chrono::milliseconds lineWithin{2000};
    int maxClients = 8;
    std::chrono::milliseconds acceptPause{100};
    std::chrono::milliseconds acceptPauseMax{5000};
  };

  explicit CommandServer(QByteArray directory, Limits limits);
  explicit CommandServer(QByteArray directory) : CommandServer(std::move(directory), Limits{}) {}
  // Closes the socket and removes its file.
  ~CommandServer() override;
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // What `verb` does. Runs on a later turn of the event loop, after the client has its answer.
  // The verb takes no token: a line with one is unknown.
  void on(const QByteArray& verb, std::function<void()> action);
  // The same for a verb that may carry an activation token. The action gets the token, or an empty
  // one when none came or what came is not a token (that is logged, and the verb runs).
  void on(const QByteArray& verb, std::function<void(const QByteArray& token)> action);

  // Creates the socket (replacing a file left by a copy that died: the caller holds the lock) and
  // listens. Connections wait in the socket's queue until `start`. False with `error()` on failure.
  bool listen();
  // Serves the connections from now on.
  void start();

  const QString& error() const { return error_; }
  const QByteArray& path() const { return path_; }
  // How often the listening socket woke the server up.
  quint64 acceptWakeups() const { return acceptWakeups_; }

 private:
  class Client;
  void acceptPending();
  void resumeAccepting();
  void finish(Client* client);
  void handleLine(Client* client, const QByteArray& line);

  QByteArray path_;
  Limits limits_;
  struct Action {
    std::function<void(const QByteArray&)> run;
    bool takesToken = false;
  };
  QHash<QByteArray, Action> actions_;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  int clients_ = 0;
  QTimer acceptPause_;
  int failedAccepts_ = 0;
  quint64 acceptWakeups_ = 0;
  QString error_;
};
