#pragma once

// A desktop portal on a private bus, in this process: the frontend's GlobalShortcuts with its
// request and session objects, the host registry, and the desktop's memory of approved
// shortcuts. Switches make it behave like the portals people run: one that insists on the
// registration before CreateSession, one without the registry, one that (like GNOME's) accepts
// only a registered dotted id whose desktop entry is installed and answers BindShortcuts with
// response 2 even when the binding holds, one whose BindShortcuts binds nothing. It can close a
// session and restart (leave the bus and come back under a new unique name), as real portals do.

#include "app/platform/linux/HotkeyPortal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QStandardPaths>

class PortalStandIn : public QDBusVirtualObject {
 public:
  static inline const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
  static inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
  static inline const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
  static inline const QString kRegistry = QStringLiteral("org.freedesktop.host.portal.Registry");

  // How this portal behaves.
  bool hasRegistry = true;
  bool requiresRegistration = true;  // refuses CreateSession from an unregistered host program
  bool likeGnome = false;            // see above; entries are looked for in `applicationsDir`
  QString applicationsDir;
  bool bindsNothing = false;  // BindShortcuts answers 0 with no shortcuts
  bool bindsFromCreateSession = false;  // binds what comes in CreateSession's `shortcuts` option
  QString trigger = QStringLiteral("Ctrl+Alt+T");

  // What it saw.
  QStringList calls;  // "<sender> <member>" in order
  int bindCalls = 0;
  QList<QVariantMap> createOptions;
  QStringList sessions, closedSessions;

  explicit PortalStandIn(const QString& address) : address_(address) {}
  ~PortalStandIn() override { leave(); }

  bool start() {
    name_ = QStringLiteral("portal-stand-in-%1").arg(++instances_);
    bus_ = QDBusConnection::connectToBus(address_, name_);
    return bus_.isConnected() && bus_.registerVirtualObject(kPath, this, QDBusConnection::SubPath) &&
           bus_.registerService(kService);
  }

  // Leaves the bus and comes back as a new instance, which knows no caller; the desktop's memory
  // of approved shortcuts stays.
  bool restart() {
    leave();
    calls.clear();
    appIds_.clear();
    sessionOwners_.clear();
    return start();
  }

  QString uniqueName() const { return bus_.baseService(); }

  void activate(const QString& session, const QString& id) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kShortcuts, QStringLiteral("Activated"));
    signal.setArguments({QVariant::fromValue(QDBusObjectPath(session)), id, qulonglong(1234), QVariantMap()});
    bus_.send(signal);
  }

  void closeSession(const QString& session) {
    sessionOwners_.remove(session);
    bus_.send(QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.portal.Session"),
                                         QStringLiteral("Closed")));
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString sender = message.service();
    const QString member = message.member();
    const QVariantList args = message.arguments();
    calls << sender + u' ' + member;
    // The caller's identity is settled at its first call of any kind.
    const bool firstCall = !appIds_.contains(sender);
    if (firstCall) appIds_.insert(sender, QString());

    if (message.interface() == kRegistry && hasRegistry && member == QLatin1String("Register")) {
      if (!firstCall) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.Failed"),
                                                 QStringLiteral("Connection already associated with an application ID")));
      } else {
        appIds_[sender] = args.value(0).toString();
        connection.send(message.createReply());
      }
    } else if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
               member == QLatin1String("Get") && args.value(0).toString() == kShortcuts) {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(1u))));
    } else if (message.interface() == kShortcuts && member == QLatin1String("CreateSession")) {
      const QVariantMap options = qdbus_cast<QVariantMap>(args.value(0));
      if (requiresRegistration && appIds_.value(sender).isEmpty()) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.InvalidArgument"),
                                                 QStringLiteral("An app id is required")));
        return true;
      }
      createOptions << options;
      const QString session =
          kPath + QStringLiteral("/session/") + escaped(sender) + u'/' + options.value("session_handle_token").toString();
      sessions << session;
      sessionOwners_.insert(session, memoryKey(sender, session));
      if (bindsFromCreateSession) {
        auto offered = qdbus_cast<QList<HotkeyPortal::Shortcut>>(options.value(QStringLiteral("shortcuts")));
        for (auto& s : offered) s.properties.insert(QStringLiteral("trigger_description"), trigger);
        if (!offered.isEmpty()) approved_.insert(sessionOwners_.value(session), offered);
      }
      respond(message, connection, options, 0, {{QStringLiteral("session_handle"), session}});
    } else if (message.interface() == kShortcuts && member == QLatin1String("ListShortcuts")) {
      const QString session = args.value(0).value<QDBusObjectPath>().path();
      respond(message, connection, qdbus_cast<QVariantMap>(args.value(1)), 0,
              {{QStringLiteral("shortcuts"), QVariant::fromValue(approved_.value(sessionOwners_.value(session)))}});
    } else if (message.interface() == kShortcuts && member == QLatin1String("BindShortcuts")) {
      ++bindCalls;
      const QString session = args.value(0).value<QDBusObjectPath>().path();
      auto shortcuts = qdbus_cast<QList<HotkeyPortal::Shortcut>>(args.value(1));
      for (auto& s : shortcuts) {
        s.properties = {{QStringLiteral("description"), s.properties.value("description")},
                        {QStringLiteral("trigger_description"), trigger}};
      }
      uint code = 0;
      if (bindsNothing) {
        shortcuts.clear();
      } else if (likeGnome) {
        // Refused for a program it cannot name; after the user's approval the answer still says 2.
        code = 2;
        if (!gnomeAcceptsId(appIds_.value(sender))) shortcuts.clear();
      }
      if (!shortcuts.isEmpty()) approved_.insert(sessionOwners_.value(session), shortcuts);
      respond(message, connection, qdbus_cast<QVariantMap>(args.value(3)), code,
              {{QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts)}});
    } else if (member == QLatin1String("Close")) {
      closedSessions << message.path();
      sessionOwners_.remove(message.path());
      connection.send(message.createReply());
    } else {
      connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }
    return true;
  }

 private:
  static QString escaped(QString sender) {
    sender.remove(0, 1);
    sender.replace(u'.', u'_');
    return sender;
  }

  // The desktop remembers shortcuts per application and session name.
  QString memoryKey(const QString& sender, const QString& session) const {
    return appIds_.value(sender) + u'|' + session.section(u'/', -1);
  }

  bool gnomeAcceptsId(const QString& id) const {
    if (!id.contains(u'.')) return false;
    QFile entry(applicationsDir + u'/' + id + QStringLiteral(".desktop"));
    if (!entry.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : entry.readAll().split('\n')) {
      if (!line.startsWith("Exec=")) continue;
      const QString program = QString::fromUtf8(line.mid(5)).section(u' ', 0, 0);
      return !QStandardPaths::findExecutable(program).isEmpty() || QFile::exists(program);
    }
    return false;
  }

  // Answers a request: the reply names the request object, whose Response follows.
  void respond(const QDBusMessage& message, const QDBusConnection& connection, const QVariantMap& options,
               uint code, const QVariantMap& results) {
    const QString request =
        kPath + QStringLiteral("/request/") + escaped(message.service()) + u'/' + options.value("handle_token").toString();
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QDBusMessage response =
        QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
    response.setArguments({code, results});
    connection.send(response);
  }

  void leave() {
    if (name_.isEmpty()) return;
    bus_.unregisterService(kService);
    bus_.unregisterObject(kPath, QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(name_);
    name_.clear();
  }

  QString address_;
  QString name_;
  QDBusConnection bus_{QString()};
  QHash<QString, QString> appIds_;          // caller -> registered id (empty: none)
  QHash<QString, QString> sessionOwners_;   // open session -> memory key
  QHash<QString, QList<HotkeyPortal::Shortcut>> approved_;
  static inline int instances_ = 0;
};
