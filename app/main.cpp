// Trevlo: the per-user application. It watches the HID devices, keeps the user's settings and
// writes the mute decision into the flag file that trevlo-helper reads.

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>
#include <memory>

// core/
#include "AppDelegate.h"
#include "SystemLog.h"
// ui/
#include "AboutPanel.h"
#include "AlertSound.h"
#include "DriverSetup.h"
#include "SettingsView.h"
#include "StatusItem.h"
#include "UiSeams.h"
// platform/
#include "app/platform/DriverActivator.h"
#include "app/platform/GlobalHotkey.h"
#include "app/platform/Headless.h"
#include "app/platform/LoginItem.h"
#include "app/platform/linux/ActivityFileSource.h"
#include "app/platform/linux/AppId.h"
#include "app/platform/linux/RealtimeAlarm.h"
#include "app/platform/linux/SessionHandover.h"
#include "app/platform/linux/TrayHostWatcher.h"
#include "app/platform/linux/UdevHIDSource.h"
#include "app/platform/linux/WindowActivation.h"
// process/
#include "CommandLine.h"
#include "CommandSocket.h"
#include "FlagGuardian.h"
#include "InstanceLock.h"
#include "QuitSignals.h"
#include "Startup.h"

int main(int argc, char* argv[]) {
  // The command line, and one copy per user: a second start hands its command over and ends here.
  InstanceLock lock;
  CommandLine::Command command = CommandLine::Command::none;
  if (const auto exitCode = Startup::begin(argc, argv, lock, command)) return *exitCode;
  // Leaves "off" behind however this process ends; forked here, before any thread exists.
  const FlagGuardian guardian(HelperController::shared().stateFile());

  Headless::whereNoDisplay();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Trevlo"));
  // The desktop entry's name: Wayland compositors match Trevlo's windows to it.
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kTrevloAppId));
  QApplication::setQuitOnLastWindowClosed(false);

  AppDelegate delegate([] { return std::make_unique<UdevHIDSource>(); });
  delegate.activitySource = [] { return std::make_unique<ActivityFileSource>(); };
  delegate.alarm = realtimeAlarm;
  QuitSignals quitSignals([&delegate] { delegate.quit(); });

  // The status item and its menu, the settings window (made on first use, then kept) and the
  // about panel.
  std::unique_ptr<SettingsWindow> settingsWindow;
  StatusMenuActions menuActions;
  menuActions.toggleEnabled = [&delegate] { delegate.toggleEnabled(); };
  // Why the flag file could not be written, shown in the status line and the tooltip.
  auto flagFailure = [] { return HelperController::shared().failure().value_or(QString()); };
  // Where no global shortcut could be set up, the settings window names the command to bind instead.
  auto hotkeyUnavailable = [] { return GlobalHotkey::shared().status() == GlobalHotkey::Status::unavailable; };
  menuActions.openSettings = [&delegate, &settingsWindow, flagFailure, hotkeyUnavailable] {
    openSettings(settingsWindow, delegate.state, flagFailure, &DriverActivator::lastKnownRunning, hotkeyUnavailable);
  };
  DriverActivator::setRunningChanged([&settingsWindow] { if (settingsWindow) settingsWindow->view()->refresh(); });
  menuActions.flagFailure = flagFailure;
  menuActions.toggleLaunchAtLogin = [] { LoginItem::toggle(); };
  menuActions.isLaunchAtLoginEnabled = [] { return LoginItem::isEnabled(); };
  auto explainDriver = [] { DriverSetup::showExplanation([] { DriverActivator::activate(true); }); };
  menuActions.activateDriver = explainDriver;
  menuActions.showAbout = [] { showAbout(); };
  menuActions.quit = [&delegate] { delegate.quit(); };
  StatusItem statusItem(delegate.state, menuActions);
  // The icon appears once a tray host is there, and again whenever one arrives later. Where the
  // desktop has no tray at all (stock GNOME, a bare window manager) the settings window is the way
  // in, opened at launch; `Trevlo --settings` asks for it too.
  statusItem.iconWaitsForHost = true;
  TrayHostWatcher trayHosts([&statusItem] { statusItem.reshow(); });
  trayHosts.noHostAtStart = [&menuActions] { menuActions.openSettings(); };
  const bool settingsAtLaunch = command == CommandLine::Command::settings;
  delegate.hooks.setupStatusItem = [&statusItem, &trayHosts, &menuActions, settingsAtLaunch] {
    statusItem.setupStatusItem();
    trayHosts.start();
    if (settingsAtLaunch) menuActions.openSettings();
  };
  delegate.hooks.refreshUI = [&statusItem] { statusItem.refreshUI(); };
  delegate.hooks.registerHotkey = [](std::function<void()> onTrigger) {
    GlobalHotkey::shared().onTrigger = std::move(onTrigger);
    GlobalHotkey::shared().registerKey();
  };
  delegate.hooks.unregisterHotkey = [] { GlobalHotkey::shared().unregister(); };
  // The menu's hint shows the trigger the desktop reports; the settings window follows the outcome.
  GlobalHotkey::shared().onStatusChanged = [&statusItem, &settingsWindow] {
    statusItem.setHotkeyTrigger(GlobalHotkey::shared().trigger());
    if (settingsWindow) settingsWindow->view()->refresh();
  };
  delegate.hooks.beep = [] { playAlertSound(); };
  delegate.hooks.closeWindows = [] { UiSeams::closeAllWindows(); };

  // Command-line control of this copy: `Trevlo --settings | --toggle | --quit` from a second start.
  CommandServer commands(lock.directory());
  commands.on("settings", [&](const QByteArray& token) { activateWithToken(token, [&] { menuActions.openSettings(); return settingsWindow->windowHandle(); }); });
  commands.on("toggle", delegate.hotkeyHandler());
  commands.on("quit", [&delegate] { delegate.quit(); });
  if (!commands.listen()) systemLog(QStringLiteral("trevlo: no command-line control: ") + commands.error());

  // The flag follows the user at the machine: only the active session of a seat writes, and when
  // this session becomes the active one again, or the system has just handed the flag file to it,
  // the current decision is written once more.
  SessionHandover handover(
      QDBusConnection::systemBus(), HelperController::shared().stateFile(),
      [](SessionHandover::Standing standing) { HelperController::shared().setStanding(standing); },
      [&delegate] {
        HelperController::shared().forget();
        delegate.evaluate();
      });

  // The launch sequence runs on the first turn of the event loop, as the platform's own
  // "did finish launching" does: a dialog it opens (the driver explanation) then runs inside the
  // application's loop, and a quit request that arrives meanwhile ends both.
  // The driver check answers later (systemd over D-Bus), so the launch asks it at its end. The
  // session is looked up first: the launch's decision waits for logind's answer.
  QTimer::singleShot(0, &delegate, [&delegate, &handover, explainDriver] {
    handover.start();
    delegate.applicationDidFinishLaunching();
    DriverActivator::checkActive([explainDriver](bool active) {
      if (!active) explainDriver();
    });
  });
  // Commands wait in the socket's queue until the launch has set up what they reach; this runs
  // right after it (or inside the driver explanation's loop, once the launch has reached it).
  QTimer::singleShot(0, &commands, [&commands] { commands.start(); });
  return QApplication::exec();
}
