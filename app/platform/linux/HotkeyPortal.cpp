#include "app/platform/linux/HotkeyPortal.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QPointer>

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");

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

// A handle in a result map: an object path, or a string on older portals.
QString handleIn(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
  return value.toString();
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

HotkeyPortal::HotkeyPortal(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
  registerTypes();
}

HotkeyPortal::~HotkeyPortal() { close(); }

void HotkeyPortal::bind(const QString& description, std::function<void()> onPress, Unavailable unavailable) {
  description_ = description;
  onPress_ = std::move(onPress);
  unavailable_ = std::move(unavailable);
  step_ = Step::probing;

  QDBusMessage probe = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
  probe.setArguments({kShortcutsInterface, QStringLiteral("version")});
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(probe, kProbeTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (step_ != Step::probing) return;
    const QDBusMessage reply = w->reply();
    if (reply.type() == QDBusMessage::ErrorMessage) {
      // No portal, or one without GlobalShortcuts: nothing to report.
      fail(QString());
      return;
    }
    // The portal's own connection: the signals taken below must come from it.
    const QString portal = reply.service();
    bus_.connect(portal, kPortalPath, kShortcutsInterface, QStringLiteral("Activated"), this,
                 SLOT(shortcutActivated(QDBusMessage)));
    portalName_ = portal;
    createSession();
  });
}

QString HotkeyPortal::nextToken() {
  return QStringLiteral("trevlo%1_%2").arg(reinterpret_cast<quintptr>(this), 0, 16).arg(++tokens_);
}

void HotkeyPortal::createSession() {
  step_ = Step::creatingSession;
  const QString token = nextToken();
  request(QStringLiteral("CreateSession"),
          {QVariantMap{{QStringLiteral("handle_token"), token}, {QStringLiteral("session_handle_token"), token}}},
          token);
}

void HotkeyPortal::bindShortcut() {
  step_ = Step::binding;
  const QString token = nextToken();
  const QList<Shortcut> shortcuts{
      {QString::fromLatin1(kShortcutId),
       {{QStringLiteral("description"), description_},
        {QStringLiteral("preferred_trigger"), QString::fromLatin1(kPreferredTrigger)}}}};
  request(QStringLiteral("BindShortcuts"),
          {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QVariant::fromValue(shortcuts), QString(),
           QVariantMap{{QStringLiteral("handle_token"), token}}},
          token);
}

void HotkeyPortal::request(const QString& method, const QVariantList& arguments, const QString& token) {
  // The request object's path is known before the call, so its Response cannot slip past: the
  // subscription is made first.
  QString sender = bus_.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  requestPath_ = kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
  bus_.connect(portalName_, requestPath_, kRequestInterface, QStringLiteral("Response"), this,
               SLOT(requestResponse(QDBusMessage)));

  QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kShortcutsInterface, method);
  call.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kRequestTimeoutMs), this);
  const Step step = step_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, step, method](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (step_ != step) return;
    const QDBusMessage reply = w->reply();
    if (reply.type() == QDBusMessage::ErrorMessage) {
      fail(method + QStringLiteral(": ") + errorText(reply));
      return;
    }
    // A portal that names another request object than the one predicted answers there.
    const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (!path.isEmpty() && path != requestPath_) {
      bus_.disconnect(portalName_, requestPath_, kRequestInterface, QStringLiteral("Response"), this,
                      SLOT(requestResponse(QDBusMessage)));
      requestPath_ = path;
      bus_.connect(portalName_, requestPath_, kRequestInterface, QStringLiteral("Response"), this,
                   SLOT(requestResponse(QDBusMessage)));
    }
  });
}

void HotkeyPortal::requestResponse(const QDBusMessage& message) {
  if (message.path() != requestPath_) return;
  bus_.disconnect(portalName_, requestPath_, kRequestInterface, QStringLiteral("Response"), this,
                  SLOT(requestResponse(QDBusMessage)));
  requestPath_.clear();

  const QVariantList args = message.arguments();
  const uint code = args.value(0).toUInt();
  const QVariantMap results = qdbus_cast<QVariantMap>(args.value(1));
  const char* what = step_ == Step::creatingSession ? "CreateSession" : "BindShortcuts";
  if (code != 0) {
    fail(QStringLiteral("%1: %2").arg(QLatin1String(what),
                                      code == 1 ? QStringLiteral("cancelled by the user")
                                                : QStringLiteral("refused (response %1)").arg(code)));
    return;
  }
  if (step_ == Step::creatingSession) {
    sessionPath_ = handleIn(results.value(QStringLiteral("session_handle")));
    if (sessionPath_.isEmpty()) {
      fail(QStringLiteral("CreateSession: no session handle"));
      return;
    }
    bindShortcut();
  } else if (step_ == Step::binding) {
    step_ = Step::bound;
    bound_ = true;
  }
}

void HotkeyPortal::shortcutActivated(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (!bound_ || args.size() < 2) return;
  if (args.value(0).value<QDBusObjectPath>().path() != sessionPath_) return;
  if (args.value(1).toString() != QLatin1String(kShortcutId)) return;
  if (auto callback = onPress_) callback();
}

void HotkeyPortal::fail(const QString& reason) {
  close();
  step_ = Step::failed;
  if (auto callback = std::move(unavailable_)) {
    unavailable_ = nullptr;
    callback(reason);
  }
}

void HotkeyPortal::close() {
  if (!requestPath_.isEmpty()) {
    bus_.disconnect(portalName_, requestPath_, kRequestInterface, QStringLiteral("Response"), this,
                    SLOT(requestResponse(QDBusMessage)));
    requestPath_.clear();
  }
  if (!portalName_.isEmpty()) {
    bus_.disconnect(portalName_, kPortalPath, kShortcutsInterface, QStringLiteral("Activated"), this,
                    SLOT(shortcutActivated(QDBusMessage)));
  }
  if (!sessionPath_.isEmpty()) {
    QDBusMessage closeCall =
        QDBusMessage::createMethodCall(kPortalService, sessionPath_, kSessionInterface, QStringLiteral("Close"));
    bus_.send(closeCall);
    sessionPath_.clear();
  }
  bound_ = false;
  onPress_ = nullptr;
  step_ = Step::idle;
}
