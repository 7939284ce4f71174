#include "app/platform/linux/WindowActivation.h"

#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/platform/linux/QtX11.h"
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

xcb_atom_t x11Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

// Startup notification on X11 for a window that was already shown, where Qt does nothing with its
// startup id: the id goes onto the window (a window manager takes the launch's time from it) and
// the launcher's "starting" feedback is ended with a "remove" message, in 20-byte pieces to the
// root window.
void endX11Startup(QWindow* window, const QByteArray& id) {
  xcb_connection_t* c = qtX11Connection();
  if (!c) return;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  if (window) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                        x11Atom(c, "_NET_STARTUP_ID"), x11Atom(c, "UTF8_STRING"), 8,
                        static_cast<uint32_t>(id.size()), id.constData());
  }
  QByteArray quoted = id;
  quoted.replace('\\', "\\\\").replace('"', "\\\"");
  const QByteArray message = "remove: ID=\"" + quoted + "\"" + '\0';
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 8;
  event.window = root;
  event.type = x11Atom(c, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = x11Atom(c, "_NET_STARTUP_INFO");
  for (qsizetype at = 0; at < message.size(); at += 20) {
    if (at > 0) event.type = more;
    std::memset(event.data.data8, 0, sizeof event.data.data8);
    std::memcpy(event.data.data8, message.constData() + at, static_cast<size_t>(std::min<qsizetype>(20, message.size() - at)));
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&event));
  }
  xcb_flush(c);
}

}  // namespace

void activateWithToken(const QByteArray& token, const std::function<QWindow*()>& show) {
  if (token.isEmpty()) {
    show();
    return;
  }
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("xcb")) {
    // Qt puts its startup id on the windows it creates from now on, and ends the launcher's
    // startup notification when it maps one.
    auto* native = QGuiApplication::platformNativeInterface();
    using SetStartupId = void (*)(const char*);
    // Qt hands out its functions untyped; void (*)() is the type that converts to any other.
    using Untyped = void (*)();
    const auto setStartupId = native ? reinterpret_cast<SetStartupId>(reinterpret_cast<Untyped>(
                                           native->nativeResourceFunctionForIntegration("setstartupid")))
                                     : nullptr;
    if (setStartupId) setStartupId(token.constData());
    QWindow* window = show();
    // A window that was open already: Qt still holds the id, so end the notification here.
    const auto* pending = setStartupId ? static_cast<const char*>(native->nativeResourceForIntegration("startupid"))
                                       : nullptr;
    if (pending && *pending) {
      endX11Startup(window, QByteArray(pending));
      setStartupId("");
    }
    return;
  }
  QWindow* window = show();
  if (window && platform.startsWith(QLatin1String("wayland"))) WaylandActivation::shared().activate(window, token);
}
