#pragma once

// When must this Trevlo state its decision again? The flag file belongs to the user at the
// machine: the system gives write access to the user of seat0's active session and, at every
// change of that session, sets the flag to "off" first. So a Trevlo whose session becomes active
// again (a user switch back, an unlock) writes its current decision once more, and so does one
// whose session is active when the flag file's access changes (the system has just finished
// handing the flag over, possibly after our first attempt was refused).
//
// The session and its activity come from logind over the system bus (its PropertiesChanged
// signals); the access change from inotify on the flag file's directory. Without logind, without
// a session (ssh, a service) or without the directory, it stays quiet.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class QSocketNotifier;

class SessionHandover : public QObject {
  Q_OBJECT
 public:
  SessionHandover(QDBusConnection systemBus, QString flagFile, std::function<void()> restate, QObject* parent = nullptr);
  ~SessionHandover() override;

  // Looks up this process's session (or, outside one, its user's display session) and starts
  // following it and the flag file. Answers arrive later; returns at once.
  void start();

  // The session followed ("" until known or when there is none) and whether it is active now.
  const QString& sessionPath() const { return sessionPath_; }
  bool isActive() const { return active_; }

 signals:
  // The flag file's attributes (its owner, mode or access list) changed, seen before deciding
  // whether that calls for a restatement.
  void accessChanged();

 private slots:
  void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

 private:
  void follow(const QString& sessionPath);
  void askActive();
  void setActive(bool active);
  void watchFlagFile();
  void readFlagEvents();
  void restateSoon();

  QDBusConnection bus_;
  QString flagFile_;
  std::function<void()> restate_;
  QString sessionPath_;
  bool known_ = false;
  bool active_ = false;
  bool restatePending_ = false;
  int inotify_ = -1;
  QSocketNotifier* notifier_ = nullptr;
};
