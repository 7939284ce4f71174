#pragma once

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>

// Tells when a tray host is there to show the tray icon: a StatusNotifierWatcher with a registered
// host on the session bus (KDE, GNOME with the AppIndicator extension, most Wayland panels), or an
// XEmbed system tray on the X display. It reports the host found at start and every host that
// arrives later (the panel started after the application, or restarted).
//
// Qt decides once per process, when the first tray icon is made, whether icons go over D-Bus; an
// icon made before any host exists would never reach one that comes later. So the application
// makes its icon when this reports a host, and makes it afresh at every later report.
class TrayHostWatcher final : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  explicit TrayHostWatcher(std::function<void()> hostArrived, QObject* parent = nullptr);
  ~TrayHostWatcher() override;

  // Starts watching and asks whether a host is there already; answers arrive on the event loop.
  void start();

  // Called once, on the event loop, when the questions asked at start found no host at all (no
  // XEmbed tray, no StatusNotifierWatcher with a registered host, or no session bus) and none
  // arrived within `startGrace` after them either.
  std::function<void()> noHostAtStart;
  // Started at login together with the session's panel, the application often asks before the
  // panel is up; a host that arrives within this time counts as there at start.
  std::chrono::milliseconds startGrace{5000};

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private slots:
  void watcherRegistered();
  void hostRegistered();

 private:
  void askWatcher();
  void watchXEmbed();
  void arrived();
  void startAnswered();

  std::function<void()> hostArrived_;
  QDBusConnection bus_;
  std::uint32_t trayAtom_ = 0;     // _NET_SYSTEM_TRAY_S<screen>
  std::uint32_t managerAtom_ = 0;  // MANAGER
  bool filterInstalled_ = false;
  bool found_ = false;          // a host was reported
  int pendingStartAnswers_ = 0;  // questions asked at start and not answered yet
};
