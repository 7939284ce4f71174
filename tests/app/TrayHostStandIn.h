#pragma once

// A StatusNotifierWatcher with one registered host, as a desktop panel provides it on the session
// bus: owns org.kde.StatusNotifierWatcher, records the items that register, and reads an item's
// properties and exported menu the way a host does.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>

#include <optional>

class TrayHostStandIn : public QDBusVirtualObject {
 public:
  explicit TrayHostStandIn(const QString& address)
      : bus_(QDBusConnection::connectToBus(address, QStringLiteral("tray-host-%1").arg(++serial()))) {}
  ~TrayHostStandIn() override { stop(); }

  bool start() {
    return bus_.isConnected() &&
           bus_.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), this) &&
           bus_.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
  }
  void stop() {
    if (!bus_.isConnected()) return;
    bus_.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    bus_.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    QDBusConnection::disconnectFromBus(bus_.name());
    bus_ = QDBusConnection(QString());
  }

  // Items as registered: "<bus name>" or "<bus name><object path>", with the sender's name
  // standing in for an item that gives only a path, as hosts do.
  QStringList items;

  // Qt reads the watcher through QDBusInterface, which needs the interface's description.
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierHostRegistered\"/>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (member == QLatin1String("Introspect")) {
      connection.send(message.createReply(QStringLiteral("<node>") + introspect(message.path()) +
                                          QStringLiteral("</node>")));
    } else if (member == QLatin1String("RegisterStatusNotifierItem")) {
      QString item = message.arguments().value(0).toString();
      if (item.startsWith(QLatin1Char('/'))) item = message.service() + item;
      items << item;
      connection.send(message.createReply());
    } else if (member == QLatin1String("RegisterStatusNotifierHost")) {
      connection.send(message.createReply());
    } else if (member == QLatin1String("Get")) {
      const QString property = message.arguments().value(1).toString();
      QVariant value;
      if (property == QLatin1String("IsStatusNotifierHostRegistered")) value = true;
      else if (property == QLatin1String("ProtocolVersion")) value = 0;
      else if (property == QLatin1String("RegisteredStatusNotifierItems")) value = items;
      if (!value.isValid()) {
        connection.send(message.createErrorReply(QDBusError::InvalidArgs, property));
      } else {
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      }
    } else if (member == QLatin1String("GetAll")) {
      connection.send(message.createReply(QVariant::fromValue(QVariantMap{
          {QStringLiteral("IsStatusNotifierHostRegistered"), true},
          {QStringLiteral("ProtocolVersion"), 0},
          {QStringLiteral("RegisteredStatusNotifierItems"), items}})));
    } else {
      connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }
    return true;
  }

  // The bus name and object path of the last registered item.
  std::pair<QString, QString> lastItem() const {
    const QString item = items.value(items.size() - 1);
    const int slash = item.indexOf(QLatin1Char('/'));
    if (slash < 0) return {item, QStringLiteral("/StatusNotifierItem")};
    return {item.left(slash), item.mid(slash)};
  }

  // One property of the last item, asked as a host asks it (blocking: this is the test's side).
  QVariant itemProperty(const QString& name) const {
    const auto [service, path] = lastItem();
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({QStringLiteral("org.kde.StatusNotifierItem"), name});
    const QDBusMessage reply = bus_.call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage) return {};
    return reply.arguments().value(0).value<QDBusVariant>().variant();
  }

  // The exported menu's id of the entry labelled `label`, or nothing.
  std::optional<int> menuEntry(const QString& label) const {
    const auto [service, path] = lastItem();
    const QString menuPath = itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    if (menuPath.isEmpty()) return std::nullopt;
    QDBusMessage layout =
        QDBusMessage::createMethodCall(service, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    layout.setArguments({0, -1, QStringList()});
    const QDBusMessage reply = bus_.call(layout, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return std::nullopt;
    return find(reply.arguments().at(1).value<QDBusArgument>(), label);
  }

  // Clicks an entry of the last item's exported menu.
  bool clickMenuEntry(int id) const {
    const auto [service, path] = lastItem();
    const QString menuPath = itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    QDBusMessage event =
        QDBusMessage::createMethodCall(service, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    event.setArguments({id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    return bus_.call(event, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }

  // Walks one (ia{sv}av) layout node and its children.
  static std::optional<int> find(const QDBusArgument& node, const QString& label) {
    int id = -1;
    QVariantMap properties;
    std::optional<int> found;
    node.beginStructure();
    node >> id >> properties;
    if (properties.value(QStringLiteral("label")).toString().remove(QLatin1Char('&')) == label) found = id;
    node.beginArray();
    while (!node.atEnd()) {
      QDBusVariant child;
      node >> child;
      if (!found) found = find(child.variant().value<QDBusArgument>(), label);
    }
    node.endArray();
    node.endStructure();
    return found;
  }

  QDBusConnection bus_;
};
