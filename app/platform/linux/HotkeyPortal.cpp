#include "app/platform/linux/HotkeyPortal.h"

#include "app/platform/linux/DBusCall.h"
#include "app/platform/linux/DBusNames.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace {

using namespace DBusNames::Portal;

// A question that only the portal's presence decides; D-Bus activation may start it first.
constexpr int kProbeTimeoutMs = 10000;
// Binding may wait for the user to confirm or change the trigger in the desktop's dialog.
constexpr int kRequestTimeoutMs = 10 * 60 * 1000;

void registerTypes() {
  static const bool registered = [] {
    qDBusRegisterMetaType<HotkeyPortal::Shortcut>();
    qDBusRegisterMetaType<QList<HotkeyPortal::Shortcut>>();
    return true;
  }();
  Q_UNUSED(registered);
}

QString errorText(const QDBusMessage& reply) { return reply.errorName() + QStringLiteral(": ") + reply.errorMessage(); }

// An error that only says there is no portal, or one without the registry (before 1.19): not a
// refusal.
bool noRegistry(const QDBusMessage& reply) {
  const QString name = reply.errorName();
  return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
         name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
         name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
         name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject");
}

// A handle in a result map: an object path, or a string on older portals.
QString handleIn(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
  return value.toString();
}

QString triggerOf(const HotkeyPortal::Shortcut& shortcut) {
  return shortcut.properties.value(QStringLiteral("trigger_description")).toString();
}

}  // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const HotkeyPortal::Shortcut& shortcut) {
  argument.beginStructure();
  argument << shortcut.id << shortcut.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, HotkeyPortal::Shortcut& shortcut) {
  argument.beginStructure();
  argument >> shortcut.id >> shortcut.properties;
  argument.endStructure();
  return argument;
}

HotkeyPortal::HotkeyPortal(const QDBusConnection& bus, const QString& appId, QObject* parent)
    : QObject(parent), bus_(bus), appId_(appId) {
  registerTypes();
}

HotkeyPortal::~HotkeyPortal() { close(); }

bool HotkeyPortal::findShortcut(const QVariantMap& results, Shortcut* found) {
  const QVariant value = results.value(QStringLiteral("shortcuts"));
  const QList<Shortcut> shortcuts = value.canConvert<QDBusArgument>() ? qdbus_cast<QList<Shortcut>>(value)
                                                                      : value.value<QList<Shortcut>>();
  for (const Shortcut& shortcut : shortcuts) {
    if (shortcut.id == QLatin1String(kShortcutId)) {
      if (found) *found = shortcut;
      return true;
    }
  }
  return false;
}

void HotkeyPortal::bind(const QString& description, std::function<void()> onPress, Bound bound,
                        Unavailable unavailable) {
  description_ = description;
  onPress_ = std::move(onPress);
  bound_ = std::move(bound);
  unavailable_ = std::move(unavailable);
  if (!watcher_) {
    watcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &HotkeyPortal::portalOwnerChanged);
  }
  start();
}

QDBusConnection HotkeyPortal::connection() {
  // Made once; later calls find it by name.
  return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("trevlo-hotkey-portal"));
}

void HotkeyPortal::start() {
  ++generation_;
  // A portal instance that does not know us yet hears our application id first: newer portals
  // refuse a session to a program outside a sandbox that has not said who it is, the desktops
  // name the shortcut after it, and the portal settles the caller's identity at its first call
  // (even a property read), after which registering is too late.
  if (!appId_.isEmpty() && (registeredWith_.isEmpty() || registeredWith_ != portalName_)) {
    registerApp();
  } else {
    probe();
  }
}

void HotkeyPortal::registerApp() {
  step_ = Step::registering;
  const quint64 generation = generation_;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kRegistry,
                                                     QStringLiteral("Register"));
  call.setArguments({appId_, QVariantMap()});
  callDBus(bus_, call, kProbeTimeoutMs, this, [this, generation](const QDBusMessage& reply) {
    if (generation != generation_ || step_ != Step::registering) return;
    // Refused, or a portal without the registry: CreateSession says whether the portal insists.
    // Whoever answered is the instance that knows us now (learnt from the probe where the reply
    // does not name its sender).
    registrationError_ =
        reply.type() == QDBusMessage::ErrorMessage && !noRegistry(reply) ? errorText(reply) : QString();
    registeredWith_ = reply.service();
    ownerIsRegistered_ = registeredWith_.isEmpty();
    probe();
  });
}

void HotkeyPortal::probe() {
  step_ = Step::probing;
  const quint64 generation = generation_;
  const QDBusMessage probe = propertyGet(kService, kPath, kGlobalShortcuts, QStringLiteral("version"));
  callDBus(bus_, probe, kProbeTimeoutMs, this, [this, generation](const QDBusMessage& reply) {
    if (generation != generation_ || step_ != Step::probing) return;
    if (reply.type() == QDBusMessage::ErrorMessage) {
      // No portal, or one without GlobalShortcuts: nothing to report.
      fail(QString());
      return;
    }
    if (!reply.service().isEmpty()) {
      usePortal(reply.service());
      return;
    }
    // Qt 6.8 leaves the sender out of a reply: the bus says who owns the portal's name.
    QDBusMessage owner = QDBusMessage::createMethodCall(DBusNames::Bus::kService, DBusNames::Bus::kPath,
                                                        DBusNames::Bus::kInterface, QStringLiteral("GetNameOwner"));
    owner.setArguments({kService});
    callDBus(bus_, owner, kProbeTimeoutMs, this, [this, generation](const QDBusMessage& answer) {
      if (generation != generation_ || step_ != Step::probing) return;
      const QString name = answer.arguments().value(0).toString();
      if (answer.type() == QDBusMessage::ErrorMessage || name.isEmpty()) {
        fail(QString());
        return;
      }
      usePortal(name);
    });
  });
}

void HotkeyPortal::usePortal(const QString& uniqueName) {
  // The portal's own connection: the signals taken below must come from it.
  portalName_ = uniqueName;
  if (ownerIsRegistered_) {
    registeredWith_ = uniqueName;
    ownerIsRegistered_ = false;
  }
  bus_.connect(portalName_, kPath, kGlobalShortcuts, QStringLiteral("Activated"), this,
               SLOT(shortcutActivated(QDBusMessage)));
  createSession();
}

QString HotkeyPortal::nextToken() {
  return QStringLiteral("trevlo%1_%2").arg(reinterpret_cast<quintptr>(this), 0, 16).arg(++tokens_);
}

QList<HotkeyPortal::Shortcut> HotkeyPortal::ourShortcuts() const {
  return {{QString::fromLatin1(kShortcutId),
           {{QStringLiteral("description"), description_},
            {QStringLiteral("preferred_trigger"), QString::fromLatin1(kPreferredTrigger)}}}};
}

void HotkeyPortal::createSession() {
  step_ = Step::creatingSession;
  const QString token = nextToken();
  request(QStringLiteral("CreateSession"),
          {QVariantMap{{QStringLiteral("handle_token"), token},
                       {QStringLiteral("session_handle_token"), QString::fromLatin1(kSessionToken)},
                       // Some desktops bind only what arrives here; the others ignore it.
                       {QStringLiteral("shortcuts"), QVariant::fromValue(ourShortcuts())}}},
          token);
}

void HotkeyPortal::listShortcuts() {
  step_ = Step::listing;
  const QString token = nextToken();
  request(QStringLiteral("ListShortcuts"),
          {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QVariantMap{{QStringLiteral("handle_token"), token}}},
          token);
}

void HotkeyPortal::bindShortcut() {
  step_ = Step::binding;
  const QString token = nextToken();
  request(QStringLiteral("BindShortcuts"),
          {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QVariant::fromValue(ourShortcuts()), QString(),
           QVariantMap{{QStringLiteral("handle_token"), token}}},
          token);
}

void HotkeyPortal::request(const QString& method, const QVariantList& arguments, const QString& token) {
  // The request object's path is known before the call, so its Response cannot slip past: the
  // subscription is made first.
  QString sender = bus_.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  requestPath_ = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
  bus_.connect(portalName_, requestPath_, kRequest, QStringLiteral("Response"), this,
               SLOT(requestResponse(QDBusMessage)));

  QDBusMessage call = QDBusMessage::createMethodCall(portalName_, kPath, kGlobalShortcuts, method);
  call.setArguments(arguments);
  const Step step = step_;
  const quint64 generation = generation_;
  callDBus(bus_, call, kRequestTimeoutMs, this, [this, step, generation, method](const QDBusMessage& reply) {
    if (generation != generation_ || step_ != step) return;
    if (reply.type() == QDBusMessage::ErrorMessage) {
      // A portal too old to list what it holds can still bind.
      if (step == Step::listing) {
        bus_.disconnect(portalName_, requestPath_, kRequest, QStringLiteral("Response"), this,
                        SLOT(requestResponse(QDBusMessage)));
        bindShortcut();
      } else {
        fail(method + QStringLiteral(": ") + errorText(reply));
      }
      return;
    }
    // A portal that names another request object than the one predicted answers there.
    const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (!path.isEmpty() && path != requestPath_) {
      bus_.disconnect(portalName_, requestPath_, kRequest, QStringLiteral("Response"), this,
                      SLOT(requestResponse(QDBusMessage)));
      requestPath_ = path;
      bus_.connect(portalName_, requestPath_, kRequest, QStringLiteral("Response"), this,
                   SLOT(requestResponse(QDBusMessage)));
    }
  });
}

void HotkeyPortal::requestResponse(const QDBusMessage& message) {
  if (requestPath_.isEmpty() || message.path() != requestPath_) return;
  bus_.disconnect(portalName_, requestPath_, kRequest, QStringLiteral("Response"), this,
                  SLOT(requestResponse(QDBusMessage)));
  requestPath_.clear();

  const QVariantList args = message.arguments();
  const uint code = args.value(0).toUInt();
  const QVariantMap results = qdbus_cast<QVariantMap>(args.value(1));
  switch (step_) {
    case Step::creatingSession:
      if (code != 0) {
        fail(QStringLiteral("CreateSession: %1").arg(code == 1 ? QStringLiteral("cancelled by the user")
                                                               : QStringLiteral("refused (response %1)").arg(code)));
        return;
      }
      sessionPath_ = handleIn(results.value(QStringLiteral("session_handle")));
      if (sessionPath_.isEmpty()) {
        fail(QStringLiteral("CreateSession: no session handle"));
        return;
      }
      bus_.connect(portalName_, sessionPath_, kSession, QStringLiteral("Closed"), this,
                   SLOT(sessionClosed(QDBusMessage)));
      listShortcuts();
      return;
    case Step::listing: {
      // What the desktop already holds for this session's name (the user approved it on an
      // earlier start, or it came with CreateSession): nothing to ask again.
      Shortcut held;
      if (code == 0 && findShortcut(results, &held) && !triggerOf(held).isEmpty()) {
        bindingAnswered(results, code);
      } else {
        bindShortcut();
      }
      return;
    }
    case Step::binding:
      bindingAnswered(results, code);
      return;
    default:
      return;
  }
}

void HotkeyPortal::bindingAnswered(const QVariantMap& results, uint code) {
  Shortcut ours;
  if (code == 1 && !findShortcut(results, &ours)) {
    fail(QStringLiteral("BindShortcuts: cancelled by the user"));
    return;
  }
  if (!findShortcut(results, &ours)) {
    fail(QStringLiteral("BindShortcuts: the answer holds no shortcut %1 (response %2)")
             .arg(QLatin1String(kShortcutId))
             .arg(code));
    return;
  }
  trigger_ = triggerOf(ours);
  if (trigger_.isEmpty()) {
    fail(QStringLiteral("BindShortcuts: the shortcut %1 has no trigger (response %2)")
             .arg(QLatin1String(kShortcutId))
             .arg(code));
    return;
  }
  step_ = Step::bound;
  if (auto callback = bound_) callback(trigger_);
}

void HotkeyPortal::shortcutActivated(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (step_ != Step::bound || args.size() < 2) return;
  if (args.value(0).value<QDBusObjectPath>().path() != sessionPath_) return;
  if (args.value(1).toString() != QLatin1String(kShortcutId)) return;
  if (auto callback = onPress_) callback();
}

void HotkeyPortal::sessionClosed(const QDBusMessage& message) {
  if (sessionPath_.isEmpty() || message.path() != sessionPath_) return;
  // The portal ended our session (the desktop's doing): bind in a new one.
  dropSession(false);
  start();
}

void HotkeyPortal::portalOwnerChanged(const QString&, const QString&, const QString& newOwner) {
  if (step_ == Step::idle) return;
  if (newOwner.isEmpty()) {
    // The portal went away and took our session with it; wait for the next one.
    dropSession(false);
    portalName_.clear();
    ++generation_;
    step_ = Step::waitingForPortal;
    return;
  }
  // Our own first call may be what started the portal: that one is already being answered.
  if (newOwner == portalName_ || newOwner == registeredWith_) return;
  if (portalName_.isEmpty() && step_ != Step::waitingForPortal) return;
  dropSession(false);
  portalName_.clear();
  start();
}

void HotkeyPortal::fail(const QString& reason) {
  close();
  if (auto callback = unavailable_) callback(reason);
}

void HotkeyPortal::dropSession(bool tellPortal) {
  if (!requestPath_.isEmpty()) {
    bus_.disconnect(portalName_, requestPath_, kRequest, QStringLiteral("Response"), this,
                    SLOT(requestResponse(QDBusMessage)));
    requestPath_.clear();
  }
  if (!portalName_.isEmpty()) {
    bus_.disconnect(portalName_, kPath, kGlobalShortcuts, QStringLiteral("Activated"), this,
                    SLOT(shortcutActivated(QDBusMessage)));
  }
  if (!sessionPath_.isEmpty()) {
    bus_.disconnect(portalName_, sessionPath_, kSession, QStringLiteral("Closed"), this,
                    SLOT(sessionClosed(QDBusMessage)));
    if (tellPortal) {
      bus_.send(QDBusMessage::createMethodCall(portalName_, sessionPath_, kSession, QStringLiteral("Close")));
    }
    sessionPath_.clear();
  }
  trigger_.clear();
}

void HotkeyPortal::close() {
  dropSession(true);
  portalName_.clear();
  ++generation_;
  step_ = Step::idle;
  onPress_ = nullptr;
}
