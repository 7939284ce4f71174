#include "SessionHandover.h"

#include <QByteArray>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kUser = QStringLiteral("org.freedesktop.login1.User");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

SessionHandover::SessionHandover(QDBusConnection systemBus, QString flagFile, std::function<void()> restate,
                                 QObject* parent)
    : QObject(parent), bus_(std::move(systemBus)), flagFile_(std::move(flagFile)), restate_(std::move(restate)) {}

SessionHandover::~SessionHandover() {
  if (inotify_ >= 0) ::close(inotify_);
}

void SessionHandover::start() {
  watchFlagFile();
  if (!bus_.isConnected()) return;

  // Our own session first; a process outside any session (started by the user's service
  // manager, as some desktops start applications) follows its user's display session.
  QDBusMessage bySelf = QDBusMessage::createMethodCall(kLogind, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
  bySelf << static_cast<uint>(::getpid());
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(bySelf), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<QDBusObjectPath> reply = *call;
    if (!reply.isError()) {
      follow(reply.value().path());
      return;
    }
    QDBusMessage byUser = QDBusMessage::createMethodCall(kLogind, kManagerPath, kManager, QStringLiteral("GetUser"));
    byUser << static_cast<uint>(::getuid());
    auto* userCall = new QDBusPendingCallWatcher(bus_.asyncCall(byUser), this);
    connect(userCall, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
      call->deleteLater();
      const QDBusPendingReply<QDBusObjectPath> user = *call;
      if (user.isError()) return;
      QDBusMessage display =
          QDBusMessage::createMethodCall(kLogind, user.value().path(), kProperties, QStringLiteral("Get"));
      display << kUser << QStringLiteral("Display");
      auto* displayCall = new QDBusPendingCallWatcher(bus_.asyncCall(display), this);
      connect(displayCall, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isError()) return;
        // Display is (so): the session's id and its object path, "/" when the user has none.
        const QDBusArgument pair = reply.value().variant().value<QDBusArgument>();
        QString id;
        QDBusObjectPath path;
        pair.beginStructure();
        pair >> id >> path;
        pair.endStructure();
        if (path.path() != QLatin1String("/")) follow(path.path());
      });
    });
  });
}

void SessionHandover::follow(const QString& sessionPath) {
  if (sessionPath.isEmpty() || !sessionPath_.isEmpty()) return;
  sessionPath_ = sessionPath;
  bus_.connect(kLogind, sessionPath_, kProperties, QStringLiteral("PropertiesChanged"), this,
               SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
  askActive();
}

void SessionHandover::askActive() {
  QDBusMessage get = QDBusMessage::createMethodCall(kLogind, sessionPath_, kProperties, QStringLiteral("Get"));
  get << kSession << QStringLiteral("Active");
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (!reply.isError()) setActive(reply.value().variant().toBool());
  });
}

void SessionHandover::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                          const QStringList& invalidated) {
  if (interface != kSession) return;
  if (const auto it = changed.constFind(QStringLiteral("Active")); it != changed.constEnd()) {
    setActive(it->toBool());
  } else if (invalidated.contains(QStringLiteral("Active"))) {
    askActive();
  }
}

void SessionHandover::setActive(bool active) {
  // The first answer is how things stand at launch, which has just written its decision.
  const bool becameActive = known_ && active && !active_;
  known_ = true;
  active_ = active;
  if (becameActive) restateSoon();
}

void SessionHandover::watchFlagFile() {
  if (inotify_ >= 0) return;
  const QFileInfo flag(flagFile_);
  // The directory, not the file: the file may be made (or made anew) after we start.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return;
  if (::inotify_add_watch(inotify_, QFile::encodeName(flag.absolutePath()).constData(), IN_ATTRIB) < 0) {
    ::close(inotify_);
    inotify_ = -1;
    return;
  }
  notifier_ = new QSocketNotifier(inotify_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &SessionHandover::readFlagEvents);
}

void SessionHandover::readFlagEvents() {
  const QByteArray name = QFile::encodeName(QFileInfo(flagFile_).fileName());
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool ours = false;
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, sizeof(buffer));
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && name == event->name) ours = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (!ours) return;
  emit accessChanged();
  if (active_) restateSoon();
}

void SessionHandover::restateSoon() {
  // One restatement for a burst (setting an access list may report more than one change).
  if (restatePending_) return;
  restatePending_ = true;
  QTimer::singleShot(0, this, [this] {
    restatePending_ = false;
    if (restate_) restate_();
  });
}
