#include "app/system/GlobalHotkey.h"

#if defined(__linux__)
#include "app/platform/linux/HotkeyX11.h"
#endif

struct GlobalHotkey::Platform {
#if defined(__linux__)
  HotkeyX11 grab;
#endif
};

GlobalHotkey& GlobalHotkey::shared() {
  // Lives for the whole process; never destroyed, so nothing touches the display connection
  // after Qt has closed it.
  static GlobalHotkey* instance = new GlobalHotkey;
  return *instance;
}

GlobalHotkey::GlobalHotkey() : platform_(std::make_unique<Platform>()) {}
GlobalHotkey::~GlobalHotkey() = default;

void GlobalHotkey::registerKey() {
#if defined(__linux__)
  platform_->grab.grab([this] { handlePress(); });
#endif
}

void GlobalHotkey::unregister() {
#if defined(__linux__)
  platform_->grab.release();
#endif
}

bool GlobalHotkey::isRegistered() const {
#if defined(__linux__)
  return platform_->grab.grabbedCount() > 0;
#else
  return false;
#endif
}

void GlobalHotkey::handlePress() {
  // The callback is read at the moment of the press, so setting it later still takes effect.
  if (auto callback = onTrigger) callback();
}
