#pragma once

// Where this Trevlo stands with logind, and when it must state its decision again.
//
// The flag file belongs to the user at the machine. The system gives write access to the user of
// seat0's active session, and at every handover to another user it puts a new file with "off" in
// place of the old one. So:
// - a Trevlo may write only while its session is the active session of its seat; one in an
//   inactive session, or in a session without a seat (ssh, a remote desktop, a headless login),
//   waits (the writer's standing, HelperController::Standing);
// - one whose session becomes active (a user switch back, an unlock) writes its current decision
//   again, and so does one whose session is active when the flag file is replaced or its access
//   changes (the system has just handed the flag to it, possibly after a first attempt of ours
//   was refused).
//
// The session comes from logind over the system bus: the process's own session or, for a process
// outside any session (started by the user's service manager, as some desktops start
// applications), its user's display session; its Active and Seat properties, followed through
// PropertiesChanged. The flag file's changes come from inotify on its directory. Without logind,
// or without any session of this user, the standing is `sessionless`: Trevlo writes as it always
// did, and nothing is restated.
//
// Main thread only. start() returns at once; the standing is `unknown` until logind has answered
// (a few milliseconds; at most the call timeout below when logind hangs).

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

#include "app/core/HelperController.h"

class QSocketNotifier;

class SessionHandover : public QObject {
  Q_OBJECT
 public:
  using Standing = HelperController::Standing;

  // `standingChanged` is told every new standing (first `unknown`, at start()); `restate` is called
  // when the decision must be written again.
  SessionHandover(QDBusConnection systemBus, QString flagFile, std::function<void(Standing)> standingChanged,
                  std::function<void()> restate, QObject* parent = nullptr);
  ~SessionHandover() override;

  // Looks up the session and starts following it and the flag file.
  void start();

  // The session followed ("" until known or when there is none) and the standing now.
  const QString& sessionPath() const { return sessionPath_; }
  Standing standing() const { return standing_; }

 signals:
  // The flag file was replaced or its attributes changed, seen before deciding whether that calls
  // for a restatement.
  void accessChanged();

 private slots:
  void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

 private:
  void follow(const QString& sessionPath);
  void askSession();
  void setStanding(Standing standing);
  void watchFlagFile();
  void readFlagEvents();
  void restateSoon();

  QDBusConnection bus_;
  QString flagFile_;
  std::function<void(Standing)> standingChanged_;
  std::function<void()> restate_;
  QString sessionPath_;
  bool hasSeat_ = false;
  Standing standing_ = Standing::unknown;
  bool restatePending_ = false;
  int inotify_ = -1;
  QSocketNotifier* notifier_ = nullptr;
};
