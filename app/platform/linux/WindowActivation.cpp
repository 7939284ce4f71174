#include "app/platform/linux/WindowActivation.h"

#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstring>

#include "xdg-activation-v1-client-protocol.h"

namespace {

// xdg_activation_v1 bound on Qt's own Wayland connection, in an event queue of its own so that
// binding it never dispatches Qt's events. Bound on first use, kept for the process.
class WaylandActivation {
 public:
  static WaylandActivation& shared() {
    static WaylandActivation instance;
    return instance;
  }

  bool activate(QWindow* window, const QByteArray& token) {
    auto* native = QGuiApplication::platformNativeInterface();
    if (!native) return false;
    auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
    if (!display) return false;
    auto* surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
    if (!surface) return false;
    if (!bind(display)) return false;
    xdg_activation_v1_activate(activation_, token.constData(), surface);
    wl_display_flush(display);
    return true;
  }

 private:
  bool bind(wl_display* display) {
    if (activation_) return true;
    if (tried_) return false;
    tried_ = true;
    queue_ = wl_display_create_queue(display);
    auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue_);
    wl_registry* registry = wl_display_get_registry(wrapped);
    wl_proxy_wrapper_destroy(wrapped);
    static const wl_registry_listener listener{
        [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
          auto* self = static_cast<WaylandActivation*>(data);
          if (!self->activation_ && std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
            self->activation_ =
                static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
          }
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, this);
    wl_display_roundtrip_queue(display, queue_);
    wl_registry_destroy(registry);
    return activation_ != nullptr;
  }

  wl_event_queue* queue_ = nullptr;
  xdg_activation_v1* activation_ = nullptr;
  bool tried_ = false;
};

}  // namespace

void activateWithToken(const QByteArray& token, const std::function<QWindow*()>& show) {
  if (token.isEmpty()) {
    show();
    return;
  }
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("xcb")) {
    // Qt puts its startup id on the windows it shows and ends the launcher's startup notification.
    if (auto* native = QGuiApplication::platformNativeInterface()) {
      using SetStartupId = void (*)(const char*);
      // Qt hands out its functions untyped; void (*)() is the type that converts to any other.
      using Untyped = void (*)();
      if (auto set = reinterpret_cast<SetStartupId>(
              reinterpret_cast<Untyped>(native->nativeResourceFunctionForIntegration("setstartupid")))) {
        set(token.constData());
      }
    }
    show();
    return;
  }
  QWindow* window = show();
  if (window && platform.startsWith(QLatin1String("wayland"))) WaylandActivation::shared().activate(window, token);
}
