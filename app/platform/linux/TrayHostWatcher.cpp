#include "app/platform/linux/TrayHostWatcher.h"

#include "app/platform/linux/DBusCall.h"
#include "app/platform/linux/DBusNames.h"
#include "app/platform/linux/QtX11.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace DBusNames::StatusNotifier;

constexpr int kTimeoutMs = 5000;

std::uint32_t atom(xcb_connection_t* c, const std::string& name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr),
      &std::free);
  return reply ? reply->atom : 0;
}

xcb_window_t rootOf(xcb_connection_t* c, int screen) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  return it.rem ? it.data->root : 0;
}

}  // namespace

TrayHostWatcher::TrayHostWatcher(std::function<void()> hostArrived, QObject* parent)
    : QObject(parent), hostArrived_(std::move(hostArrived)), bus_(QDBusConnection::sessionBus()) {}

TrayHostWatcher::~TrayHostWatcher() {
  if (filterInstalled_) {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }
}

void TrayHostWatcher::start() {
  pendingStartAnswers_ = 1;  // the XEmbed selection, below
  if (bus_.isConnected()) {
    ++pendingStartAnswers_;
    auto* services = new QDBusServiceWatcher(kWatcherService, bus_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(services, &QDBusServiceWatcher::serviceRegistered, this, &TrayHostWatcher::watcherRegistered);
    // A watcher that comes up before its host announces the host later.
    bus_.connect(kWatcherService, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                 SLOT(hostRegistered()));
    askWatcher();
  }
  watchXEmbed();
  // Answered on the event loop, after a host found at once has been reported.
  QMetaObject::invokeMethod(this, [this] { startAnswered(); }, Qt::QueuedConnection);
}

void TrayHostWatcher::startAnswered() {
  if (pendingStartAnswers_ <= 0) return;
  if (--pendingStartAnswers_ != 0 || found_) return;
  QTimer::singleShot(startGrace, this, [this] {
    if (!found_ && noHostAtStart) noHostAtStart();
  });
}

void TrayHostWatcher::watcherRegistered() { askWatcher(); }

void TrayHostWatcher::hostRegistered() { arrived(); }

void TrayHostWatcher::askWatcher() {
  const QDBusMessage get =
      propertyGet(kWatcherService, kWatcherPath, kWatcher, QStringLiteral("IsStatusNotifierHostRegistered"));
  callDBus(bus_, get, kTimeoutMs, this, [this](const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ReplyMessage &&
        reply.arguments().value(0).value<QDBusVariant>().variant().toBool()) {
      arrived();
    }
    startAnswered();  // the first answer (no watcher yet is an answer too)
  });
}

// An XEmbed tray owns the selection _NET_SYSTEM_TRAY_S<screen> and announces itself with a
// MANAGER client message to the root window, which needs StructureNotify on the root.
void TrayHostWatcher::watchXEmbed() {
  const int screen = 0;  // Qt's default screen on a single-screen connection
  xcb_connection_t* c = qtX11Connection();
  if (!c) return;
  const xcb_window_t root = rootOf(c, screen);
  trayAtom_ = atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
  managerAtom_ = atom(c, "MANAGER");
  if (!root || !trayAtom_ || !managerAtom_) return;

  // Our client's event mask on the root, plus StructureNotify; the mask Qt chose stays.
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr), &std::free);
  const std::uint32_t mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  QCoreApplication::instance()->installNativeEventFilter(this);
  filterInstalled_ = true;

  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, trayAtom_), nullptr), &std::free);
  if (owner && owner->owner != XCB_NONE) {
    // Reported on the event loop, like every other answer.
    QMetaObject::invokeMethod(this, [this] { arrived(); }, Qt::QueuedConnection);
  }
}

bool TrayHostWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || !message) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  const auto* client = static_cast<const xcb_client_message_event_t*>(message);
  if (client->type == managerAtom_ && client->format == 32 && client->data.data32[1] == trayAtom_) {
    QMetaObject::invokeMethod(this, [this] { arrived(); }, Qt::QueuedConnection);
  }
  return false;  // Qt's own tray handling sees it too
}

void TrayHostWatcher::arrived() {
  found_ = true;
  if (hostArrived_) hostArrived_();
}
