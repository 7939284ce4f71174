#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "ActivitySource.h"
#include "AppState.h"
#include "HIDMonitor.h"
#include "HelperController.h"
#include "Observable.h"
#include "WallClockAlarm.h"

// The application's delegate: owns the device monitor, connects it and the user's settings to the
// mute decision, and writes "off" at a normal quit. Main thread only.
//
// The pieces that live outside the core (status item, hot key, alert sound) join
// through `hooks`, which the entry point fills before `applicationDidFinishLaunching`. An empty
// hook is skipped.
class AppDelegate : public QObject {
 public:
  struct Hooks {
    // Builds the status item; runs before the first `evaluate`.
    std::function<void()> setupStatusItem;
    // Redraws the status item after each decision.
    std::function<void()> refreshUI;
    // Sets the global hot key's trigger to `onTrigger`, then registers the hot key.
    std::function<void(std::function<void()> onTrigger)> registerHotkey;
    // Removes the hot key and its handler, each only if registered.
    std::function<void()> unregisterHotkey;
    // The system alert sound.
    std::function<void()> beep;
    // Closes every open window and dialog at quit, ending any dialog's own wait.
    std::function<void()> closeWindows;
  };

  // On the shared settings state and flag writer, with the platform's device source.
  explicit AppDelegate(HIDMonitor::SourceFactory deviceSource);
  // The same on a given state and writer (tests, tools).
  AppDelegate(HIDMonitor::SourceFactory deviceSource, AppState& state, HelperController& writer);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  Hooks hooks;

  // Builds the platform's activity source when the launch sequence runs; empty: no source, and a
  // connected mouse counts as it did before the "only while I use it" choice existed.
  std::function<std::unique_ptr<ActivitySource>()> activitySource;
  // Unix time in milliseconds; the decision is made against it (tests may set another clock).
  std::function<qint64()> clock;
  // Builds the alarm that runs the decision again when it can change by itself, at its first use;
  // empty: `intervalAlarm`, which a suspend delays. The platform's keeps to the wall clock.
  std::function<std::unique_ptr<WallClockAlarm>(WallClockAlarm::Task fired)> alarm;

  HIDMonitor monitor;
  AppState& state;

  // The launch sequence; once, after the application object exists.
  void applicationDidFinishLaunching();
  // Termination: the flag says "off", the hot key goes. Runs from the application's aboutToQuit.
  void applicationWillTerminate();

  // Inverts the switch; storing and re-evaluating follow on a later turn of the event loop.
  void toggleEnabled();
  // What the global hot key does (also `Trevlo --toggle`): on a later turn, flips the switch and
  // plays the alert sound (`hooks.beep` as set when this is called). Holds the delegate weakly.
  std::function<void()> hotkeyHandler();
  // Quits, and nothing can refuse it: every window and dialog closes, the termination steps run
  // once and every event loop ends. The platform's own quit requests (the session manager at
  // logout, QCoreApplication::quit) take this path too.
  void quit();

  // The mute decision: writes the flag file, stores `blocking`, refreshes the status item.
  // After termination it does nothing, so "off" stays the last word. Where the decision can change
  // by itself later (a selected mouse's time in use runs out), the alarm is armed for that moment
  // and runs it again then; nothing else runs on a timer.
  void evaluate();
  // The moment (Unix ms) the alarm is armed for, or nothing.
  std::optional<qint64> nextEvaluation() const { return recheckAt_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  HelperController& writer_;
  std::unique_ptr<ActivitySource> activity_;
  std::unique_ptr<WallClockAlarm> recheck_;
  std::optional<qint64> recheckAt_;
  std::vector<Cancellable> cancellables;
  bool terminated_ = false;
  bool quitting_ = false;
};
