#pragma once

// A stand-in for systemd's manager on a test bus: owns org.freedesktop.systemd1 and answers the
// calls the application makes (EnableUnitFiles, StartUnit, GetUnitFileState, the units'
// ActiveState, the start jobs' State), keeping each unit's state and recording every call.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>

class SystemdStandIn : public QDBusVirtualObject {
 public:
  struct Unit {
    QString fileState = QStringLiteral("disabled");
    QString activeState = QStringLiteral("inactive");
    // What a start leaves once its job has ended ("failed": the program exited at once).
    QString startsAs = QStringLiteral("active");
    // Times a job's state is answered as "running" before the job ends.
    int jobRuns = 0;
  };
  struct Call {
    QString method;
    QVariantList arguments;
    bool interactive = false;
  };

  explicit SystemdStandIn(const QString& address)
      : bus_(QDBusConnection::connectToBus(address, QStringLiteral("systemd-stand-in-%1").arg(++serial()))) {
    units[QStringLiteral("trevlo-vhid-service.service")] = {};
    units[QStringLiteral("trevlo-helper.service")] = {};
  }
  ~SystemdStandIn() override {
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/systemd1"), QDBusConnection::UnregisterTree);
    bus_.unregisterService(QStringLiteral("org.freedesktop.systemd1"));
    QDBusConnection::disconnectFromBus(bus_.name());
  }

  bool start() {
    return bus_.isConnected() &&
           bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), this, QDBusConnection::SubPath) &&
           bus_.registerService(QStringLiteral("org.freedesktop.systemd1"));
  }

  QStringList methods() const {
    QStringList out;
    for (const Call& c : calls) out << c.method;
    return out;
  }

  QMap<QString, Unit> units;
  QList<Call> calls;
  // Start jobs not ended yet: the unit, and how many more questions find the job running.
  QMap<QString, QPair<QString, int>> jobs;
  // A method named here is refused with this D-Bus error.
  QMap<QString, QString> refuse;
  // While set, no call is answered.
  bool silent = false;

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    calls.push_back({message.member(), message.arguments(), message.isInteractiveAuthorizationAllowed()});
    if (silent) {
      message.setDelayedReply(true);
      return true;
    }
    if (refuse.contains(message.member())) {
      connection.send(message.createErrorReply(refuse[message.member()], QStringLiteral("refused by the test")));
      return true;
    }
    const QVariantList args = message.arguments();
    const QString member = message.member();
    if (member == QLatin1String("EnableUnitFiles")) {
      for (const QString& unit : args.value(0).toStringList()) {
        if (units.value(unit).fileState == QLatin1String("masked")) return masked(message, connection, unit);
      }
      for (const QString& unit : args.value(0).toStringList()) {
        if (units.contains(unit)) units[unit].fileState = QStringLiteral("enabled");
      }
      connection.send(message.createReply(QVariantList{false}));
    } else if (member == QLatin1String("StartUnit")) {
      const QString unit = args.value(0).toString();
      if (!units.contains(unit)) return noSuchUnit(message, connection);
      if (units[unit].fileState == QLatin1String("masked")) return masked(message, connection, unit);
      // The job is queued; the unit changes once the job has run.
      const QString job = QStringLiteral("/org/freedesktop/systemd1/job/%1").arg(calls.size());
      jobs[job] = {unit, units[unit].jobRuns};
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(job))));
    } else if (member == QLatin1String("Get") && jobs.contains(message.path())) {
      auto& job = jobs[message.path()];
      if (job.second-- > 0) {
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QStringLiteral("running")))));
      } else {
        units[job.first].activeState = units[job.first].startsAs;
        jobs.remove(message.path());
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                                 QStringLiteral("no such job")));
      }
    } else if (member == QLatin1String("GetUnitFileState")) {
      const QString unit = args.value(0).toString();
      if (!units.contains(unit)) return noSuchUnit(message, connection);
      connection.send(message.createReply(units[unit].fileState));
    } else if (member == QLatin1String("Get") && args.value(1).toString() == QLatin1String("ActiveState")) {
      // Units live at /org/freedesktop/systemd1/unit/<escaped name>; only ours are known.
      for (auto it = units.cbegin(); it != units.cend(); ++it) {
        if (message.path() == escapedPath(it.key())) {
          connection.send(message.createReply(QVariant::fromValue(QDBusVariant(it->activeState))));
          return true;
        }
      }
      return noSuchUnit(message, connection);
    } else {
      connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }
    return true;
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  static QString escapedPath(QString unit) {
    // The two names only hold letters, '-' and '.'.
    unit.replace(QLatin1Char('-'), QStringLiteral("_2d")).replace(QLatin1Char('.'), QStringLiteral("_2e"));
    return QStringLiteral("/org/freedesktop/systemd1/unit/") + unit;
  }
  static bool masked(const QDBusMessage& message, const QDBusConnection& connection, const QString& unit) {
    connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.systemd1.UnitMasked"),
                                             QStringLiteral("Unit ") + unit + QStringLiteral(" is masked.")));
    return true;
  }
  static bool noSuchUnit(const QDBusMessage& message, const QDBusConnection& connection) {
    connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"), message.path()));
    return true;
  }

  QDBusConnection bus_;
};
