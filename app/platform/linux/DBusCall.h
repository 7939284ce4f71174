#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>

// The one way the platform files call a D-Bus method and take its answer.
//
// `callDBus` sends `call` on `bus` at once and never blocks. `handle` runs exactly once, later, on
// the event loop of `context`'s thread, with the reply: a method return, or an error message (the
// service's own error, NoReply once `timeoutMs` has passed, Disconnected without a bus). If
// `context` (not null) is destroyed first, `handle` never runs.
void callDBus(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs, QObject* context,
              std::function<void(const QDBusMessage& reply)> handle);

// The call that reads one property: org.freedesktop.DBus.Properties.Get(interface, property) on
// `path` of `service`. Its reply holds the value as a variant.
QDBusMessage propertyGet(const QString& service, const QString& path, const QString& interface,
                         const QString& property);
