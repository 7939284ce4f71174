#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a call of `onQuit` on the main event loop (self-pipe), so a
// logout, a service stop or Ctrl+C take the application's normal quit path. Signals that were
// ignored when the process started are left ignored.
class QuitSignals : public QObject {
 public:
  explicit QuitSignals(std::function<void()> onQuit);
  ~QuitSignals() override;

 private:
  std::function<void()> onQuit_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<int> installed_;
};
