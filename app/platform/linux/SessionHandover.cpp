#include "SessionHandover.h"

#include "app/platform/linux/DBusCall.h"
#include "app/platform/linux/DBusNames.h"

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>

namespace {

using namespace DBusNames::Logind;
using DBusNames::kProperties;

// logind answers in milliseconds; one that hangs must not hold the flag back for D-Bus's 25 s.
constexpr int kCallTimeoutMs = 5000;

// A (so) pair: a session's seat (its id), a user's display session (its object path).
struct NamedPath {
  QString name;
  QDBusObjectPath path;
};
NamedPath namedPath(const QVariant& value) {
  NamedPath out;
  if (!value.canConvert<QDBusArgument>()) return out;
  const QDBusArgument pair = value.value<QDBusArgument>();
  pair.beginStructure();
  pair >> out.name >> out.path;
  pair.endStructure();
  return out;
}

}  // namespace

SessionHandover::SessionHandover(QDBusConnection systemBus, QString flagFile,
                                 std::function<void(Standing)> standingChanged, std::function<void()> restate,
                                 QObject* parent)
    : QObject(parent),
      bus_(std::move(systemBus)),
      flagFile_(std::move(flagFile)),
      standingChanged_(std::move(standingChanged)),
      restate_(std::move(restate)) {}

SessionHandover::~SessionHandover() {
  if (inotify_ >= 0) ::close(inotify_);
}

void SessionHandover::start() {
  watchFlagFile();
  // No system bus: no logind to ask, and nothing to hold back meanwhile.
  if (!bus_.isConnected()) standing_ = Standing::sessionless;
  if (standingChanged_) standingChanged_(standing_);
  if (!bus_.isConnected()) return;

  // Our own session first; a process outside any session follows its user's display session.
  QDBusMessage bySelf = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
  bySelf << static_cast<uint>(::getpid());
  callDBus(bus_, bySelf, kCallTimeoutMs, this, [this](const QDBusMessage& answer) {
    const QDBusPendingReply<QDBusObjectPath> reply = answer;
    if (!reply.isError()) {
      follow(reply.value().path());
      return;
    }
    QDBusMessage byUser = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetUser"));
    byUser << static_cast<uint>(::getuid());
    callDBus(bus_, byUser, kCallTimeoutMs, this, [this](const QDBusMessage& answer) {
      const QDBusPendingReply<QDBusObjectPath> user = answer;
      if (user.isError()) return setStanding(Standing::sessionless);  // no logind, or no session of ours
      const QDBusMessage display = propertyGet(kService, user.value().path(), kUser, QStringLiteral("Display"));
      callDBus(bus_, display, kCallTimeoutMs, this, [this](const QDBusMessage& answer) {
        const QDBusPendingReply<QDBusVariant> reply = answer;
        // Display is (so): the session's id and its object path, "/" when the user has none.
        const QDBusObjectPath path = reply.isError() ? QDBusObjectPath() : namedPath(reply.value().variant()).path;
        if (path.path().isEmpty() || path.path() == QLatin1String("/")) return setStanding(Standing::sessionless);
        follow(path.path());
      });
    });
  });
}

void SessionHandover::follow(const QString& sessionPath) {
  if (sessionPath.isEmpty() || !sessionPath_.isEmpty()) return;
  sessionPath_ = sessionPath;
  bus_.connect(kService, sessionPath_, kProperties, QStringLiteral("PropertiesChanged"), this,
               SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
  askSession();
}

void SessionHandover::askSession() {
  QDBusMessage get = QDBusMessage::createMethodCall(kService, sessionPath_, kProperties, QStringLiteral("GetAll"));
  get << kSession;
  callDBus(bus_, get, kCallTimeoutMs, this, [this](const QDBusMessage& answer) {
    const QDBusPendingReply<QVariantMap> reply = answer;
    // A session that vanished between the two calls: as without one.
    if (reply.isError()) return setStanding(Standing::sessionless);
    const QVariantMap properties = reply.value();
    hasSeat_ = !namedPath(properties.value(QStringLiteral("Seat"))).name.isEmpty();
    const bool active = properties.value(QStringLiteral("Active")).toBool();
    setStanding(!hasSeat_ ? Standing::seatless : active ? Standing::active : Standing::inactive);
  });
}

void SessionHandover::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                          const QStringList& invalidated) {
  if (interface != kSession) return;
  if (const auto it = changed.constFind(QStringLiteral("Active")); it != changed.constEnd()) {
    if (standing_ != Standing::unknown && standing_ != Standing::sessionless) {
      setStanding(!hasSeat_ ? Standing::seatless : it->toBool() ? Standing::active : Standing::inactive);
    }
  } else if (invalidated.contains(QStringLiteral("Active"))) {
    askSession();
  }
}

void SessionHandover::setStanding(Standing standing) {
  if (standing == standing_) return;
  const bool mayWriteNow = HelperController::mayWrite(standing) && !HelperController::mayWrite(standing_);
  standing_ = standing;
  if (standingChanged_) standingChanged_(standing_);
  // Writes were held back until now (at launch, or while another session had the seat).
  if (mayWriteNow) restateSoon();
}

void SessionHandover::watchFlagFile() {
  if (inotify_ >= 0) return;
  const QFileInfo flag(flagFile_);
  // The directory, not the file: the system replaces the file at every handover (a rename over
  // it) and puts its access right in place; our own writes make neither event.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return;
  if (::inotify_add_watch(inotify_, QFile::encodeName(flag.absolutePath()).constData(), IN_ATTRIB | IN_MOVED_TO) < 0) {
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
  if (standing_ == Standing::active) restateSoon();
}

void SessionHandover::restateSoon() {
  // One restatement for a burst (a handover reports more than one change).
  if (restatePending_) return;
  restatePending_ = true;
  QTimer::singleShot(0, this, [this] {
    restatePending_ = false;
    if (restate_) restate_();
  });
}
