#pragma once

// A stand-in for logind on a test bus: owns org.freedesktop.login1 and knows one user with one
// session, /org/freedesktop/login1/session/_31. It answers GetSessionByPID (unless told the caller
// is outside any session), GetUser, the user's Display and the session's Active and Seat (one by
// one or all at once), and emits PropertiesChanged for Active when the test switches it.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariantMap>

class LogindStandIn : public QDBusVirtualObject {
 public:
  static inline const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");
  static inline const QString userPath = QStringLiteral("/org/freedesktop/login1/user/_1000");

  explicit LogindStandIn(const QString& address)
      : bus_(QDBusConnection::connectToBus(address, QStringLiteral("logind-stand-in"))) {}
  ~LogindStandIn() override {
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/login1"), QDBusConnection::UnregisterTree);
    bus_.unregisterService(QStringLiteral("org.freedesktop.login1"));
    QDBusConnection::disconnectFromBus(bus_.name());
  }

  bool start() {
    return bus_.isConnected() &&
           bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), this, QDBusConnection::SubPath) &&
           bus_.registerService(QStringLiteral("org.freedesktop.login1"));
  }

  // Switches the session's activity and tells the bus, as logind does at a VT switch.
  void setActive(bool active) {
    active_ = active;
    QDBusMessage changed = QDBusMessage::createSignal(sessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("PropertiesChanged"));
    changed << QStringLiteral("org.freedesktop.login1.Session") << QVariantMap{{QStringLiteral("Active"), active}}
            << QStringList();
    bus_.send(changed);
  }

  // As for a process that the user's service manager started: no session of its own.
  bool callerOutsideSessions = false;
  // The session's seat: "" for a session without one (ssh, a remote or headless login).
  QString seat = QStringLiteral("seat0");
  // Whether the session is active when first asked.
  void setActiveQuietly(bool active) { active_ = active; }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    const QVariantList args = message.arguments();
    if (member == QLatin1String("GetSessionByPID")) {
      if (callerOutsideSessions) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                                                 QStringLiteral("no session")));
      } else {
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(sessionPath))));
      }
    } else if (member == QLatin1String("GetUser")) {
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(userPath))));
    } else if (member == QLatin1String("Get") && message.path() == userPath &&
               args.value(1).toString() == QLatin1String("Display")) {
      QDBusArgument display;
      display.beginStructure();
      display << QStringLiteral("31") << QDBusObjectPath(sessionPath);
      display.endStructure();
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(display)))));
    } else if (member == QLatin1String("Get") && message.path() == sessionPath &&
               args.value(1).toString() == QLatin1String("Active")) {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(active_))));
    } else if (member == QLatin1String("GetAll") && message.path() == sessionPath) {
      // Seat is (so): the seat's id and its object path, "" and "/" without a seat.
      QDBusArgument seatPair;
      seatPair.beginStructure();
      seatPair << seat
               << QDBusObjectPath(seat.isEmpty() ? QStringLiteral("/") : QStringLiteral("/org/freedesktop/login1/seat/") + seat);
      seatPair.endStructure();
      const QVariantMap properties{{QStringLiteral("Active"), active_},
                                   {QStringLiteral("Seat"), QVariant::fromValue(seatPair)}};
      connection.send(message.createReply(QVariant::fromValue(properties)));
    } else {
      connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }
    return true;
  }

 private:
  QDBusConnection bus_;
  bool active_ = true;
};
