#include "app/platform/GlobalHotkey.h"

#include "app/core/SystemLog.h"
#include "app/platform/linux/AppId.h"
#include "app/platform/linux/HotkeyPortal.h"
#include "app/platform/linux/HotkeyX11.h"
#include "app/texts/L10n.h"

#include <QDBusConnection>
#include <QGuiApplication>

struct GlobalHotkey::Platform {
  // Where the session bus offers the desktop portal's GlobalShortcuts (Wayland sessions), the
  // shortcut is bound there; otherwise it is grabbed on X11.
  HotkeyPortal* portal = nullptr;  // owned; deleted later, as it may be the caller
  HotkeyX11 grab;

  void dropPortal() {
    if (!portal) return;
    portal->close();
    portal->deleteLater();
    portal = nullptr;
  }
};

GlobalHotkey& GlobalHotkey::shared() {
  // Lives for the whole process; never destroyed, so nothing touches the display connection
  // after Qt has closed it.
  static GlobalHotkey* instance = new GlobalHotkey;
  return *instance;
}

GlobalHotkey::GlobalHotkey() : platform_(std::make_unique<Platform>()) {}
GlobalHotkey::~GlobalHotkey() = default;

void GlobalHotkey::setStatus(Status status) {
  status_ = status;
  if (auto callback = onStatusChanged) callback();
}

namespace {
// An X11 client of a Wayland session (XWayland): the compositor hands keys to X11 clients only
// while one of their windows has focus, so a grab there is no global key.
bool x11UnderWayland() {
  return QGuiApplication::platformName() == QStringLiteral("xcb") &&
         (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland");
}
}  // namespace

void GlobalHotkey::grabOnX11() {
  if (platform_->grab.grab([this] { handlePress(); }) > 0) {
    if (x11UnderWayland()) {
      systemLog(QStringLiteral("trevlo: Ctrl+Alt+T works only while a Trevlo window has focus (X11 inside a Wayland "
                               "session); bind `Trevlo --toggle` to a key in the desktop's keyboard settings"));
    }
    setStatus(Status::x11);
    return;
  }
  if (HotkeyX11::hasDisplay()) {
    // On GNOME, KDE, Xfce, Cinnamon and MATE Ctrl+Alt+T opens a terminal by default.
    systemLog(QStringLiteral("trevlo: Ctrl+Alt+T занята другой программой, горячая клавиша не работает"));
  } else {
    systemLog(QStringLiteral("trevlo: горячая клавиша недоступна: нет ни портала GlobalShortcuts, ни X11"));
  }
  setStatus(Status::unavailable);
}

void GlobalHotkey::registerKey() {
  unregister();
  QDBusConnection bus = HotkeyPortal::connection();
  if (!bus.isConnected()) {
    grabOnX11();
    return;
  }
  auto* portal = new HotkeyPortal(bus, QString::fromLatin1(kTrevloAppId));
  platform_->portal = portal;
  portal->bind(
      L10n::s(QStringLiteral("block")), [this] { handlePress(); },
      [this, portal](const QString&) {
        if (platform_->portal == portal) setStatus(Status::portal);
      },
      [this, portal](const QString& reason) {
        if (platform_->portal != portal) return;
        platform_->dropPortal();
        if (!reason.isEmpty()) systemLog(QStringLiteral("trevlo: портал GlobalShortcuts отказал: ") + reason);
        grabOnX11();
      });
}

void GlobalHotkey::unregister() {
  platform_->dropPortal();
  platform_->grab.release();
  status_ = Status::none;
}

bool GlobalHotkey::isRegistered() const {
  return (platform_->portal && platform_->portal->isBound()) || platform_->grab.grabbedCount() > 0;
}

QString GlobalHotkey::trigger() const {
  if (platform_->portal && platform_->portal->isBound()) return platform_->portal->trigger();
  return QString();
}

void GlobalHotkey::handlePress() {
  // The callback is read at the moment of the press, so setting it later still takes effect.
  if (auto callback = onTrigger) callback();
}
