#pragma once

#include <QList>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "AppState.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QRadioButton;
class QScrollArea;
class QSpinBox;
class QVBoxLayout;

// The settings content: title, switch, mode, the device list with its heading and hint, the mute
// state and the credit line. It shows `state` and writes the user's choices straight into it;
// after any change of the state it brings itself up to date on the next turn of the event loop
// (a change is announced before it is stored). Main thread only.
//
// Under the device list, the "only while I use it" choice and its minutes; with it on, each row
// says whether its device counts now (in use, or idle and for how long), and the status line says
// why the touchpad is muted or not.
//
// Elements carry object names for lookup: "title", "enableSwitch", "modeLabel", "modeAlways",
// "modeOnDevice", "chooseMouse", "hint", "noDevices", "deviceList" (the scroll area), "deviceRow"
// (one per device, property "deviceID"; its check box holds the name and the dot as icon, green
// while the device counts; its "disconnectedRemark" or "useRemark" label sits at the right end),
// "inUseChoice", "inUseMinutes" (the spin box), "activityUnavailable", "statusDot", "statusText",
// "hotkeyUnavailable", "developedBy", "supportLink".
//
// While the window is shown and a row says for how many minutes its device has been idle, one
// single-shot timer brings that number up to date when it next changes; nothing else runs on a
// timer.
class SettingsView : public QWidget {
 public:
  static constexpr int kWidth = 440;
  static constexpr int kPadding = 20;
  static constexpr int kSpacing = 14;
  static constexpr int kListMaxHeight = 200;
  static constexpr int kRowSpacing = 6;
  static constexpr int kListPadding = 4;
  static constexpr int kEmptyPadding = 16;
  static constexpr int kDotSize = 8;
  // Between the parts of a row or group where no other spacing is asked for.
  static constexpr int kDefaultSpacing = 6;

  explicit SettingsView(AppState& state, QWidget* parent = nullptr);
  ~SettingsView() override;

  // Shows the state as it is now. Runs by itself after every change of the state.
  void refresh();

  // An 8 x 8 filled circle: green when `on`, otherwise grey at 40 % opacity.
  static QPixmap dot(bool on, qreal devicePixelRatio = 1.0);
  // The mail link to the support address.
  static QUrl supportUrl();

  // Called after every refresh (the window fits itself to the content).
  std::function<void()> onRefreshed;
  // Why the mute flag could not be written, or empty while the last write succeeded (an empty
  // function counts as success). Read at every refresh.
  std::function<QString()> flagFailure;
  // Whether the driver (on Linux the service and the helper) runs, as last found out (an empty
  // function counts as running). Read at every refresh.
  std::function<bool()> driverRunning;
  // True when no global shortcut could be set up; the window then names the command to bind in
  // the desktop's own keyboard settings. Read at every refresh.
  std::function<bool()> hotkeyUnavailable;
  // Unix time in milliseconds, for the idle minutes (tests may set another clock).
  std::function<qint64()> clock;

  // The status line: muted or active, or, while the flag could not be written, that muting
  // could not be switched and why; while the driver does not run, muting has no effect and the
  // line says that instead of "muted".
  static QString statusText(bool blocking, const QString& flagFailure, bool driverRunning = true);
  // With "only while I use it" on: the sentence that says why, or empty where the reason needs no
  // more than statusText (the switch is off, mode always).
  static QString reasonText(AppState::MuteReason reason);
  // A device row's remark at `nowMs`: "disconnected", "in use", "idle for M min", or empty (the
  // device is connected and its use does not matter, or cannot be seen).
  static QString useRemark(const DeviceUse& use, qint64 nowMs);

 private:
  void showEvent(QShowEvent* event) override;
  void scheduleRefresh();
  void rebuildRows(const QStringList& remarks, const QList<bool>& counting);
  DeviceUse useOf(const HIDDeviceInfo& device) const;
  void armMinuteTick(qint64 nowMs);

  AppState& state_;
  Cancellable willChange_;
  bool refreshPending_ = false;
  QList<HIDDeviceInfo> shownDevices_;
  QStringList shownRemarks_;
  QList<bool> shownCounting_;
  bool rowsBuilt_ = false;
  QTimer minuteTick_;

  QCheckBox* enableSwitch_ = nullptr;
  QRadioButton* modeAlways_ = nullptr;
  QRadioButton* modeOnDevice_ = nullptr;
  QLabel* noDevices_ = nullptr;
  QWidget* noDevicesBox_ = nullptr;
  QScrollArea* deviceList_ = nullptr;
  QWidget* rowsHolder_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QCheckBox* inUseChoice_ = nullptr;
  QSpinBox* inUseMinutes_ = nullptr;
  QWidget* inUseMinutesRow_ = nullptr;
  QLabel* activityUnavailable_ = nullptr;
  QLabel* statusDot_ = nullptr;
  QLabel* statusText_ = nullptr;
  QLabel* hotkeyUnavailable_ = nullptr;
};

// The window around SettingsView: titled "Trevlo", closable and minimisable, not resizable,
// 440 wide and 480 tall (taller only if the content needs it). Closing hides it; Escape and Ctrl+W
// close it, Ctrl+Q asks the application to quit (QCoreApplication::quit).
class SettingsWindow : public QWidget {
 public:
  static constexpr int kContentHeight = 480;

  explicit SettingsWindow(AppState& state);
  SettingsView* view() const { return view_; }
  // Fits the window's height to the content (never below 480); the width stays 440.
  void fitToContent();

 private:
  SettingsView* view_;
};

// Creates the settings window on first use (centred on the screen) and keeps it in
// `settingsWindow`; every time, shows it, brings it to the front and activates it. A window shown
// again keeps its place.
// `flagFailure` goes to the view's status line (see SettingsView::flagFailure), `driverRunning` to
// SettingsView::driverRunning, `hotkeyUnavailable` to its sentence about the missing shortcut.
void openSettings(std::unique_ptr<SettingsWindow>& settingsWindow, AppState& state,
                  std::function<QString()> flagFailure = {}, std::function<bool()> driverRunning = {},
                  std::function<bool()> hotkeyUnavailable = {});
