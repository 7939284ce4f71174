#pragma once

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <vector>

// A system-wide key combination on X11: passive grabs of Control+Mod1(Alt)+T on every root
// window, made through the application's own X connection (the one QGuiApplication opened),
// also with the Num Lock and Caps Lock variants so that those locks do not break it.
// Presses arrive through a native event filter, on the main thread, once per press.
//
// Without an X11 connection (Wayland, offscreen) `grab` does nothing and returns 0.
// A combination that another client already holds cannot be grabbed; the server's error is
// taken quietly and that variant is simply not ours.
class HotkeyX11 final : public QAbstractNativeEventFilter {
 public:
  HotkeyX11() = default;
  ~HotkeyX11() override;
  HotkeyX11(const HotkeyX11&) = delete;
  HotkeyX11& operator=(const HotkeyX11&) = delete;

  // Makes the grabs and installs the event filter. Returns the number of grabs the server
  // accepted. Grabs already held are released first, so a second call does not stack up.
  int grab(std::function<void()> onPress);

  // Ungrabs exactly the grabs that `grab` made, removes the filter and forgets the callback.
  void release();

  // Whether the application has an X11 connection to grab on.
  static bool hasDisplay();

  // Grabs currently held.
  int grabbedCount() const { return static_cast<int>(grabs_.size()); }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  struct Grab {
    std::uint32_t root;
    std::uint8_t keycode;
    std::uint16_t modifiers;
  };

  bool isOurs(std::uint32_t window, std::uint8_t keycode) const;

  void* connection_ = nullptr;  // xcb_connection_t* owned by Qt
  std::vector<Grab> grabs_;
  std::uint16_t ignoredMask_ = 0;  // Caps Lock plus whatever modifier Num Lock is on
  bool filterInstalled_ = false;
  bool held_ = false;  // between a press and its release, so key repeat does not fire again
  std::function<void()> onPress_;
};
