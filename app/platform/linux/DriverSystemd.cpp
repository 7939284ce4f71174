/*
 * Asks systemd's manager about the two driver units and switches them on, all through asynchronous
 * D-Bus calls. checkActive sends two queries per unit at once and gathers the replies in one
 * shared Check, which calls `done` after the last reply. activate enables both unit files, then
 * runs a chain of callbacks: startNext → waitForJob (polling) → checkStarted → startNext for the
 * next index. One shared ActivateDone travels through every step, and each step either calls it or
 * moves on, so it runs once: on the first error or after the last unit.
 */
#include "app/platform/linux/DriverSystemd.h"

#include "app/platform/linux/DBusCall.h"
#include "app/platform/linux/DBusNames.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace DriverSystemd {
namespace {

using namespace DBusNames::Systemd;

QDBusMessage managerCall(const char* method, const QVariantList& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QString::fromLatin1(method));
  call.setArguments(arguments);
  return call;
}

// Empty for any reply that is not an error, so callers treat an empty result as success.
QString errorOf(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ErrorMessage) return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
  return {};
}

// The four answers of one check, gathered.
struct Check {
  // Replies still outstanding; `done` fires when this reaches zero.
  int pending = 0;
  // Once an answer clears this, it never becomes true again.
  bool active = true;
  QString error;
  CheckDone done;

  void answer(bool good, const QString& failure) {
    if (!good) active = false;
    // Keeps the first non-empty failure; later ones are ignored.
    if (error.isEmpty()) error = failure;
    // With two units, pending starts at 4. Replies of enabled, active, enabled and "inactive"
    // leave active false and error empty, and `done` runs after the fourth.
    if (--pending == 0 && done) done(active, error);
  }
};

// What went wrong, in words a user can act on, followed by systemd's own error.
QString causeOf(const QDBusMessage& reply) {
  const QString error = errorOf(reply);
  if (error.isEmpty()) return {};
  const QString name = reply.errorName();
  QString cause;
  if (name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) {
    cause = QStringLiteral("refused by polkit (not authorised)");
  } else if (name == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")) {
    cause = QStringLiteral("no polkit authentication agent runs to ask for the password");
  } else if (name == QLatin1String("org.freedesktop.systemd1.UnitMasked")) {
    cause = QStringLiteral("a unit is masked (systemctl unmask trevlo-vhid-service trevlo-helper)");
  } else if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
             name == QLatin1String("org.freedesktop.DBus.Error.Timeout")) {
    cause = QStringLiteral("systemd did not answer in time");
  } else {
    cause = QStringLiteral("systemd refused");
  }
  // For example: "refused by polkit (not authorised) (org.freedesktop.DBus.Error.AccessDenied:
  // <message>)".
  return cause + QStringLiteral(" (") + error + QLatin1Char(')');
}

// A property of one of systemd's objects.
QDBusMessage systemdGet(const QString& path, const QString& interface, const QString& property) {
  return propertyGet(kService, path, interface, property);
}

QString variantText(const QDBusMessage& reply) {
  // Get answers with a variant wrapped in QDBusVariant, which is unwrapped to text; a reply with
  // no arguments gives an empty string.
  return reply.arguments().isEmpty() ? QString() : reply.arguments().first().value<QDBusVariant>().variant().toString();
}

void startNext(const QDBusConnection& bus, QObject* context, std::shared_ptr<ActivateDone> done, int timeoutMs,
               int index);

// The unit's state once its start job has ended: "active" moves on to the next unit, anything else
// ("failed", "inactive") ends the sequence naming the unit.
void checkStarted(const QDBusConnection& bus, QObject* context, std::shared_ptr<ActivateDone> done, int timeoutMs,
                  int index) {
  // Reading a state needs no authorisation, so the short kQueryTimeoutMs applies here instead of
  // the caller's timeout.
  const QString unit = QString::fromLatin1(kUnits[index]);
  callDBus(bus, systemdGet(unitPath(unit), kUnit, QStringLiteral("ActiveState")), kQueryTimeoutMs, context,
           [bus, context, done, timeoutMs, index, unit](const QDBusMessage& reply) {
             if (const QString error = causeOf(reply); !error.isEmpty()) {
               (*done)(error);
               return;
             }
             const QString state = variantText(reply);
             if (state != QLatin1String("active")) {
               (*done)(unit + QStringLiteral(" did not start (it is ") + state +
                       QStringLiteral("; journalctl -u ") + unit + QLatin1Char(')'));
               return;
             }
             // Only an active unit lets the chain go on to the next index.
             startNext(bus, context, done, timeoutMs, index + 1);
           });
}

// The start job runs after StartUnit has queued it; its object exists until it ends. Asked again
// every kJobPollMs, for at most kJobWaitMs.
void waitForJob(const QDBusConnection& bus, QObject* context, std::shared_ptr<ActivateDone> done, int timeoutMs,
                int index, const QString& job, int waitedMs) {
  callDBus(bus, systemdGet(job, kJob, QStringLiteral("State")), kQueryTimeoutMs, context,
           [bus, context, done, timeoutMs, index, job, waitedMs](const QDBusMessage& reply) {
             // Any error reading the job's State is taken to mean the job object is gone.
             if (reply.type() == QDBusMessage::ErrorMessage) {
               // The job is gone: it has ended, one way or the other.
               checkStarted(bus, context, done, timeoutMs, index);
               return;
             }
             // waitedMs grows by kJobPollMs on each poll (0, 200, 400, …), so the wait gives up
             // after about 450 polls, once 90 000 ms is reached.
             if (waitedMs >= kJobWaitMs) {
               (*done)(QString::fromLatin1(kUnits[index]) + QStringLiteral(" is still starting after %1 s (job %2)")
                                                                .arg(kJobWaitMs / 1000)
                                                                .arg(variantText(reply)));
               return;
             }
             // The timer is tied to `context`, so destroying it stops the polling and `done` is
             // never called.
             QTimer::singleShot(kJobPollMs, context, [bus, context, done, timeoutMs, index, job, waitedMs] {
               waitForJob(bus, context, done, timeoutMs, index, job, waitedMs + kJobPollMs);
             });
           });
}

void startNext(const QDBusConnection& bus, QObject* context, std::shared_ptr<ActivateDone> done, int timeoutMs,
               int index) {
  // Past the last unit: every unit started, so success is reported with an empty error.
  if (index == static_cast<int>(std::size(kUnits))) {
    (*done)(QString());
    return;
  }
  // The "replace" job mode passes the unit name and mode as StartUnit's two arguments.
  QDBusMessage call = managerCall("StartUnit", {QString::fromLatin1(kUnits[index]), QStringLiteral("replace")});
  // Lets polkit ask for a password, which is why the caller's timeout, not kQueryTimeoutMs,
  // applies to this call.
  call.setInteractiveAuthorizationAllowed(true);
  callDBus(bus, call, timeoutMs, context, [bus, context, done, timeoutMs, index](const QDBusMessage& reply) {
    if (const QString error = causeOf(reply); !error.isEmpty()) {
      (*done)(error);
      return;
    }
    // StartUnit answers with the queued job's object path. Without one, the unit's state is read
    // straight away.
    const QString job = reply.arguments().isEmpty() ? QString() : reply.arguments().first().value<QDBusObjectPath>().path();
    if (job.isEmpty()) {
      checkStarted(bus, context, done, timeoutMs, index);
    } else {
      waitForJob(bus, context, done, timeoutMs, index, job, 0);
    }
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
  // For example, "trevlo-helper.service" becomes
  // "/org/freedesktop/systemd1/unit/trevlo_2dhelper_2eservice".
  QString path = kManagerPath + QStringLiteral("/unit/");
  const QByteArray name = unit.toUtf8();
  // An empty name maps to a single "_".
  if (name.isEmpty()) return path + QLatin1Char('_');
  for (const char c : name) {
    // The unsigned cast keeps UTF-8 bytes of 0x80 and above from turning negative before they are
    // formatted as hex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
      path += QLatin1Char(c);
    } else {
      // Width 2 with '0' fill pads small values, so '\t' becomes "_09".
      path += QStringLiteral("_%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
  }
  return path;
}

void checkActive(const QDBusConnection& bus, QObject* context, CheckDone done, int timeoutMs) {
  // The shared Check lives until the last of the reply handlers that hold it has run.
  auto check = std::make_shared<Check>();
  // Two replies per unit: its file state and its ActiveState.
  check->pending = 2 * static_cast<int>(std::size(kUnits));
  check->done = std::move(done);
  for (const char* unit : kUnits) {
    const QString name = QString::fromLatin1(unit);
    callDBus(bus, managerCall("GetUnitFileState", {name}), timeoutMs, context, [check](const QDBusMessage& reply) {
      const QString error = errorOf(reply);
      // A unit counts as enabled only when the reply has no error, has arguments, and its state is
      // in isEnabledState's list.
      const bool enabled =
          error.isEmpty() && !reply.arguments().isEmpty() && isEnabledState(reply.arguments().first().toString());
      check->answer(enabled, error);
    });

    const QDBusMessage get = systemdGet(unitPath(name), kUnit, QStringLiteral("ActiveState"));
    callDBus(bus, get, timeoutMs, context, [check](const QDBusMessage& reply) {
      const QString error = errorOf(reply);
      // On error the state stays empty, so the answer counts as not active and the error is
      // recorded.
      const QString state = error.isEmpty() ? variantText(reply) : QString();
      check->answer(state == QStringLiteral("active"), error);
    });
  }
}

void activate(const QDBusConnection& bus, QObject* context, ActivateDone done, int timeoutMs) {
  // One callback shared by pointer, so every lambda in the chain calls the same ActivateDone.
  auto shared = std::make_shared<ActivateDone>(std::move(done));
  QStringList units;
  for (const char* unit : kUnits) units << QString::fromLatin1(unit);
  // EnableUnitFiles(files, runtime = false, force = false), as `systemctl enable` does. No daemon
  // reload follows: it would ask for one more authorisation, and the units are started right away;
  // the links take effect at the next boot.
  QDBusMessage call = managerCall("EnableUnitFiles", {units, false, false});
  call.setInteractiveAuthorizationAllowed(true);
  // The bus is captured by value, so the handler can keep using it after activate has returned.
  callDBus(bus, call, timeoutMs, context, [bus, context, shared, timeoutMs](const QDBusMessage& reply) {
    if (const QString error = causeOf(reply); !error.isEmpty()) {
      (*shared)(error);
      return;
    }
    startNext(bus, context, shared, timeoutMs, 0);
  });
}

}  // namespace DriverSystemd
