/*
 * Sends a D-Bus call without blocking and hands its reply to a callback, through a watcher
 * parented to the caller's context object; it also builds Properties.Get calls.
 */
#include "app/platform/linux/DBusCall.h"

#include "app/platform/linux/DBusNames.h"

#include <QDBusPendingCallWatcher>

void callDBus(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs, QObject* context,
              std::function<void(const QDBusMessage& reply)> handle) {
  QDBusConnection connection(bus);  // asyncCall is not const
  // A child of `context`: its death takes the watcher, and the answer, with it.
  auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call, timeoutMs), context);
  // The watcher is the connection's receiver, so the lambda is disconnected once the watcher has
  // been deleted.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [handle = std::move(handle)](QDBusPendingCallWatcher* w) {
                     // deleteLater defers the deletion to the event loop, so w->reply() on the
                     // next line still reads a live watcher.
                     w->deleteLater();
                     handle(w->reply());
                   });
}

QDBusMessage propertyGet(const QString& service, const QString& path, const QString& interface,
                         const QString& property) {
  QDBusMessage get = QDBusMessage::createMethodCall(service, path, DBusNames::kProperties, QStringLiteral("Get"));
  get.setArguments({interface, property});
  return get;
}
