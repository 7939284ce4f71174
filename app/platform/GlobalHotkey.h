#pragma once

#include <functional>
#include <memory>

#include <QString>

// The one system-wide shortcut, Ctrl+Opt+T (Ctrl+Alt+T on Linux), that toggles muting while
// any other application is in front. One instance, `shared()`, used on the main thread only.
//
// `registerKey()` is the registration (`register` is a C++ keyword); `unregister()` removes it.
// A press calls `onTrigger` synchronously on the main thread; nothing happens while it is unset.
//
// Each platform implements this class in app/platform/<platform>/GlobalHotkey.cpp, with its own
// `Platform` state. On Linux the shortcut goes through the desktop portal's GlobalShortcuts where the session bus
// offers it (Wayland sessions), and is grabbed on X11 otherwise. The portal answers later, so the
// registration completes on a later turn of the event loop. A combination that another program
// holds, or a session with neither facility, leaves one log line; the menu still shows the hint.
// What came of the registration is `status()`, announced through `onStatusChanged`.
class GlobalHotkey {
 public:
  enum class Status {
    none,         // not registered, or the answer is still to come
    portal,       // bound at the desktop portal
    x11,          // grabbed on X11
    unavailable,  // neither: refused, no answer, or no portal and no X11
  };

  static GlobalHotkey& shared();

  // Installs the key handler and registers the shortcut. Not guarded against a second call:
  // a second call replaces the first registration.
  void registerKey();
  // Removes the shortcut and its handler, each only if present. Safe to call at any time.
  void unregister();

  // Whether the shortcut is currently bound at the portal or (any part of it) grabbed on X11.
  bool isRegistered() const;

  Status status() const { return status_; }
  // The trigger the desktop reports for the portal's shortcut (the user may have chosen another
  // than Ctrl+Alt+T), or empty where nothing reports one.
  QString trigger() const;

  std::function<void()> onTrigger;
  // Called on the main thread whenever status() or trigger() may have changed.
  std::function<void()> onStatusChanged;

  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

 private:
  GlobalHotkey();
  ~GlobalHotkey();

  // Called by the platform's key handler.
  void handlePress();
  void setStatus(Status status);
  void grabOnX11();

  Status status_ = Status::none;

  struct Platform;
  std::unique_ptr<Platform> platform_;
};
