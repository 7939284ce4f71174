// Trevlo: the per-user application. It watches the HID devices, keeps the user's settings and
// writes the mute decision into the flag file that trevlo-helper reads.

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/system/AlertSound.h"
#include "AboutPanel.h"
#include "AppDelegate.h"
#include "app/system/DriverActivator.h"
#include "app/system/DriverSetup.h"
#include "app/system/GlobalHotkey.h"
#include "app/system/LoginItem.h"
#include "InstanceLock.h"
#include "QuitSignals.h"
#include "SettingsView.h"
#include "StatusItem.h"
#include "UdevHIDSource.h"
#include "UiSeams.h"

namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

int main(int argc, char* argv[]) {
  // One copy per user. A second start leaves at once, before anything touches the flag file.
  InstanceLock lock;
  switch (lock.acquire()) {
    case InstanceLock::Result::acquired:
      break;
    case InstanceLock::Result::alreadyRunning:
      std::fprintf(stderr, "trevlo: already running for this user\n");
      return 0;
    case InstanceLock::Result::failed:
      std::fprintf(stderr, "trevlo: cannot take the single-instance lock: %s\n", qUtf8Printable(lock.error()));
      return 1;
  }

  // No display at all: run headless rather than fail.
  if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY") && std::getenv("QT_QPA_PLATFORM") == nullptr) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Trevlo"));
  QApplication::setQuitOnLastWindowClosed(false);

  AppDelegate delegate([] { return std::make_unique<UdevHIDSource>(); });
  QuitSignals quitSignals([&delegate] { delegate.quit(); });

  // The status item and its menu, the settings window (made on first use, then kept) and the
  // about panel.
  std::unique_ptr<SettingsWindow> settingsWindow;
  StatusMenuActions menuActions;
  menuActions.toggleEnabled = [&delegate] { delegate.toggleEnabled(); };
  menuActions.openSettings = [&delegate, &settingsWindow] { openSettings(settingsWindow, delegate.state); };
  menuActions.toggleLaunchAtLogin = [] { LoginItem::toggle(); };
  menuActions.isLaunchAtLoginEnabled = [] { return LoginItem::isEnabled(); };
  menuActions.activateDriver = [] { DriverSetup::showExplanation(); };
  menuActions.showAbout = [] { showAbout(); };
  menuActions.quit = [&delegate] { delegate.quit(); };
  StatusItem statusItem(delegate.state, menuActions);
  delegate.hooks.setupStatusItem = [&statusItem] { statusItem.setupStatusItem(); };
  delegate.hooks.refreshUI = [&statusItem] { statusItem.refreshUI(); };
  delegate.hooks.registerHotkey = [](std::function<void()> onTrigger) {
    GlobalHotkey::shared().onTrigger = std::move(onTrigger);
    GlobalHotkey::shared().registerKey();
  };
  delegate.hooks.unregisterHotkey = [] { GlobalHotkey::shared().unregister(); };
  delegate.hooks.beep = [] { playAlertSound(); };
  delegate.hooks.isExtensionActive = [] { return DriverActivator::isExtensionActive(); };
  delegate.hooks.showExplanation = [] { DriverSetup::showExplanation(); };
  delegate.hooks.closeWindows = [] { UiSeams::closeAllWindows(); };

  // The launch sequence runs on the first turn of the event loop, as the platform's own
  // "did finish launching" does: a dialog it opens (the driver explanation) then runs inside the
  // application's loop, and a quit request that arrives meanwhile ends both.
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  return QApplication::exec();
}
