#include "app/platform/linux/DriverSystemd.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <QStringList>

#include <memory>

namespace DriverSystemd {
namespace {

QDBusMessage managerCall(const char* method, const QVariantList& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kManagerPath),
                                                     QString::fromLatin1(kManagerInterface),
                                                     QString::fromLatin1(method));
  call.setArguments(arguments);
  return call;
}

// Sends `call` and runs `handle` with its reply on the event loop, unless `context` is gone.
void send(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs, QObject* context,
          std::function<void(const QDBusMessage& reply)> handle) {
  QDBusConnection connection(bus);
  auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call, timeoutMs));
  const QPointer<QObject> guard(context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [guard, handle = std::move(handle)](QDBusPendingCallWatcher* w) {
                     w->deleteLater();
                     if (guard) handle(w->reply());
                   });
}

QString errorOf(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ErrorMessage) return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
  return {};
}

// The four answers of one check, gathered.
struct Check {
  int pending = 0;
  bool active = true;
  QString error;
  CheckDone done;

  void answer(bool good, const QString& failure) {
    if (!good) active = false;
    if (error.isEmpty()) error = failure;
    if (--pending == 0 && done) done(active, error);
  }
};

void startNext(const QDBusConnection& bus, QObject* context, std::shared_ptr<ActivateDone> done, int timeoutMs,
               int index) {
  if (index == static_cast<int>(std::size(kUnits))) {
    (*done)(QString());
    return;
  }
  QDBusMessage call = managerCall("StartUnit", {QString::fromLatin1(kUnits[index]), QStringLiteral("replace")});
  call.setInteractiveAuthorizationAllowed(true);
  send(bus, call, timeoutMs, context, [bus, context, done, timeoutMs, index](const QDBusMessage& reply) {
    if (const QString error = errorOf(reply); !error.isEmpty()) {
      (*done)(error);
      return;
    }
    startNext(bus, context, done, timeoutMs, index + 1);
  });
}

}  // namespace

bool isEnabledState(const QString& state) {
  static const QStringList enabled{QStringLiteral("enabled"), QStringLiteral("enabled-runtime"),
                                   QStringLiteral("static"),  QStringLiteral("alias"),
                                   QStringLiteral("indirect"), QStringLiteral("generated")};
  return enabled.contains(state);
}

QString unitPath(const QString& unit) {
  QString path = QString::fromLatin1(kManagerPath) + QStringLiteral("/unit/");
  const QByteArray name = unit.toUtf8();
  if (name.isEmpty()) return path + QLatin1Char('_');
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
      path += QLatin1Char(c);
    } else {
      path += QStringLiteral("_%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
  }
  return path;
}

void checkActive(const QDBusConnection& bus, QObject* context, CheckDone done, int timeoutMs) {
  auto check = std::make_shared<Check>();
  check->pending = 2 * static_cast<int>(std::size(kUnits));
  check->done = std::move(done);
  for (const char* unit : kUnits) {
    const QString name = QString::fromLatin1(unit);
    send(bus, managerCall("GetUnitFileState", {name}), timeoutMs, context, [check](const QDBusMessage& reply) {
      const QString error = errorOf(reply);
      const bool enabled =
          error.isEmpty() && !reply.arguments().isEmpty() && isEnabledState(reply.arguments().first().toString());
      check->answer(enabled, error);
    });

    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(kService), unitPath(name),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({QString::fromLatin1(kUnitInterface), QStringLiteral("ActiveState")});
    send(bus, get, timeoutMs, context, [check](const QDBusMessage& reply) {
      const QString error = errorOf(reply);
      const QString state = error.isEmpty() && !reply.arguments().isEmpty()
                                ? reply.arguments().first().value<QDBusVariant>().variant().toString()
                                : QString();
      check->answer(state == QStringLiteral("active"), error);
    });
  }
}

void activate(const QDBusConnection& bus, QObject* context, ActivateDone done, int timeoutMs) {
  auto shared = std::make_shared<ActivateDone>(std::move(done));
  QStringList units;
  for (const char* unit : kUnits) units << QString::fromLatin1(unit);
  // EnableUnitFiles(files, runtime = false, force = false), as `systemctl enable` does. No daemon
  // reload follows: it would ask for one more authorisation, and the units are started right away;
  // the links take effect at the next boot.
  QDBusMessage call = managerCall("EnableUnitFiles", {units, false, false});
  call.setInteractiveAuthorizationAllowed(true);
  send(bus, call, timeoutMs, context, [bus, context, shared, timeoutMs](const QDBusMessage& reply) {
    if (const QString error = errorOf(reply); !error.isEmpty()) {
      (*shared)(error);
      return;
    }
    startNext(bus, context, shared, timeoutMs, 0);
  });
}

}  // namespace DriverSystemd
