#include "AppDelegate.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QMetaObject>
#include <QPointer>

#include "MuteDecision.h"

namespace {

// Runs `task` on a later turn of the main event loop. Tasks run in the order they were posted.
void postToMain(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

}  // namespace

AppDelegate::AppDelegate(HIDMonitor::SourceFactory deviceSource)
    : AppDelegate(std::move(deviceSource), AppState::shared(), HelperController::shared()) {}

AppDelegate::AppDelegate(HIDMonitor::SourceFactory deviceSource, AppState& appState, HelperController& writer)
    : clock([] { return QDateTime::currentMSecsSinceEpoch(); }),
      monitor(std::move(deviceSource)),
      state(appState),
      writer_(writer) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(); });
    // Qt's own quit request first asks every window to close and gives up when one refuses (a
    // message box without an escape button does); the session manager's "die" at logout comes
    // the same way. Those requests take the delegate's quit instead, which cannot be refused.
    app->installEventFilter(this);
  }
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  // 1. No Dock icon and no main window: on Linux the entry point keeps the application running
  //    without windows (quitOnLastWindowClosed off); there is no activation policy to set.
  // 2.
  if (hooks.setupStatusItem) hooks.setupStatusItem();

  const QPointer<AppDelegate> weak(this);

  // 3. Devices handler: the list itself is stored, as given.
  monitor.onDevicesChanged = [weak](const QList<HIDDeviceInfo>& list) {
    postToMain([weak, list] {
      if (weak) weak->state.devices = list;
      if (weak) weak->evaluate();
    });
  };
  // 4.
  monitor.start();

  // 5.-7. Settings handlers. A change notification comes before the value is stored, so each task
  //       reads the value when it runs.
  cancellables.push_back(state.selectedIDs.subscribeChanges([weak](const QSet<QString>&) {
    postToMain([weak] {
      if (!weak) return;
      weak->state.saveSelected();
      weak->evaluate();
    });
  }));
  cancellables.push_back(state.isEnabled.subscribeChanges([weak](const bool&) {
    postToMain([weak] {
      if (!weak) return;
      weak->state.defaults().setBool(weak->state.isEnabled, AppState::kEnabled);
      weak->evaluate();
    });
  }));
  cancellables.push_back(state.mode.subscribeChanges([weak](const AppState::BlockMode&) {
    postToMain([weak] {
      if (!weak) return;
      weak->state.saveMode();
      weak->evaluate();
    });
  }));
  // The "only while I use it" choice and its minutes are stored together.
  auto inUseChanged = [weak] {
    postToMain([weak] {
      if (!weak) return;
      weak->state.saveInUse();
      weak->evaluate();
    });
  };
  cancellables.push_back(state.onlyWhileInUse.subscribeChanges([inUseChanged](const bool&) { inUseChanged(); }));
  cancellables.push_back(state.inUseMinutes.subscribeChanges([inUseChanged](const double&) { inUseChanged(); }));

  // When each mouse was last used: a report is stored and decided on at once (it carries the
  // first input after a rest, which the 50 ms to the held touchpad are counted from).
  if (activitySource) activity_ = activitySource();
  if (activity_) {
    activity_->start([weak](const DeviceActivity& report) {
      if (!weak) return;
      weak->state.activity = report;
      weak->evaluate();
    });
  }

  // 8.
  if (hooks.registerHotkey) hooks.registerHotkey(hotkeyHandler());

  // 9. The first decision of the run; the device lists are still in the queue, so in mode
  //    onDevice this writes "off" and the first list with a selected device brings "on".
  evaluate();

  // 10. The driver check answers later (systemd over D-Bus), so the entry point asks it once this
  //     sequence has run.
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  if (recheck_) recheck_->disarm();
  writer_.set(false);
  if (hooks.unregisterHotkey) hooks.unregisterHotkey();
  // Pending settings reach the disk now rather than in a static destructor.
  state.defaults().sync();
}

std::function<void()> AppDelegate::hotkeyHandler() {
  // Flips the switch if the delegate is still there, and beeps in any case.
  const QPointer<AppDelegate> weak(this);
  auto beep = hooks.beep;
  return [weak, beep] {
    postToMain([weak, beep] {
      if (weak) weak->state.isEnabled = !weak->state.isEnabled.get();
      if (beep) beep();
    });
  };
}

void AppDelegate::toggleEnabled() { state.isEnabled = !state.isEnabled.get(); }

void AppDelegate::quit() {
  if (quitting_) return;
  quitting_ = true;
  // Hiding a dialog ends its own event loop; the code that waited on it returns into loops that
  // exit() has already told to end, and any loop started after that returns at once.
  if (hooks.closeWindows) hooks.closeWindows();
  applicationWillTerminate();
  QCoreApplication::exit(0);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
    quit();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::evaluate() {
  if (terminated_) return;
  const qint64 now = clock ? clock() : QDateTime::currentMSecsSinceEpoch();
  recheckAt_ = ::evaluate(state, writer_, hooks.refreshUI, monitor.disconnectGrace, now);
  if (recheckAt_) {
    if (!recheck_) {
      // The alarm is the delegate's own, and runs nothing once destroyed.
      WallClockAlarm::Task fired = [this] { evaluate(); };
      recheck_ = alarm ? alarm(std::move(fired)) : intervalAlarm(std::move(fired));
    }
    recheck_->arm(*recheckAt_, now);
  } else if (recheck_) {
    recheck_->disarm();
  }
}
