#pragma once

#include <QIcon>
#include <QImage>
#include <QPalette>
#include <functional>
#include <memory>

#include "AppState.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

// What the status menu's items do. The application binds these to its delegate; an empty
// `toggleEnabled` flips the switch, an empty `quit` asks the application to quit, and any other
// empty function makes its item do nothing.
struct StatusMenuActions {
  std::function<void()> toggleEnabled;
  std::function<void()> openSettings;
  std::function<void()> toggleLaunchAtLogin;
  std::function<void()> activateDriver;
  std::function<void()> showAbout;
  std::function<void()> quit;
  // The launch-at-login check mark: true only while the autostart registration is enabled.
  std::function<bool()> isLaunchAtLoginEnabled;
  // Why the mute flag could not be written, or empty while the last write succeeded.
  std::function<QString()> flagFailure;
};

// The tray icon with its menu: the switch, the hot key reminder, settings, launch at login,
// driver activation, about and quit. Main thread only.
class StatusItem {
 public:
  // Menu items found by tag (kept in QAction::data); every other item has tag 0.
  static constexpr int kTagEnabled = 1;
  static constexpr int kTagLaunchAtLogin = 2;
  // The hot key hint's object name.
  static constexpr char kHotkeyHintName[] = "hotkeyHint";
  // Icon size in device-independent pixels.
  static constexpr int kIconSize = 18;

  StatusItem(AppState& state, StatusMenuActions actions);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Builds the tray icon, its first (uncrossed) image and its menu, and shows the icon.
  void setupStatusItem();
  // Brings both check marks, the icon and the tooltip up to date with the state. The icon is
  // crossed out only while muting is wanted and the flag file took it; the tooltip names the
  // state, or that muting could not be switched and why.
  void refreshUI();

  // Puts the trigger that the desktop reports for the global shortcut into the menu's hint, in
  // place of the built-in key; an empty trigger shows the table's text as it is.
  void setHotkeyTrigger(const QString& trigger);
  // The hint's text: the table's, with `trigger` in place of its key (the text's last word).
  static QString hotkeyHint(const QString& trigger);

  // Makes the tray icon afresh, with the current image, the tool tip and the same menu, so that a
  // tray host that has appeared since is asked again (Linux: see TrayHostWatcher).
  void reshow();
  // Set before setupStatusItem: the icon is made by the first reshow() instead, once a tray host
  // is known. (Qt settles per process, at the first icon, whether icons go over D-Bus.)
  bool iconWaitsForHost = false;

  // The trackpad icon, crossed out when `active`. On macOS black strokes, a mask (template) icon;
  // elsewhere the strokes in the palette's text colour inside a halo of its window colour, which
  // stands out on a dark panel as on a light one.
  static QIcon makeIcon(bool active);
  // One rendering of the icon's strokes at the given device pixel ratio, in `colour`, each stroke
  // `widen` wider than its own width (with round ends: the halo).
  static QImage paintIcon(bool active, qreal devicePixelRatio = 1.0, const QColor& colour = Qt::black,
                          qreal widen = 0);
  // How much wider than the strokes their halo is.
  static constexpr qreal kHaloWidth = 1.6;
  struct IconColours {
    QColor stroke;
    QColor halo;
  };
  // The palette's text and window colours, or black and white where those are too alike.
  static IconColours iconColours(const QPalette& palette);

  // The menu's actions.
  void toggleEnabled();
  void openSettings();
  void toggleLaunchAtLogin();
  void activateDriver();
  void showAbout();
  void quit();

  // Null until setupStatusItem has run.
  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  QMenu* menu() const { return menu_.get(); }
  // The menu item with `tag`, or null.
  QAction* itemWithTag(int tag) const;

 private:
  bool launchAtLoginEnabled() const;
  void makeTrayIcon(bool active);

  AppState& state_;
  StatusMenuActions actions_;
  // The tray icon does not own its menu; the menu outlives the icon.
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  QString hotkeyTrigger_;
};
