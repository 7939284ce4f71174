#pragma once

// A private message bus for one test program: Debian's own dbus-daemon on a socket in a temporary
// directory, with an open policy and no activatable services, ended when the test program ends
// (also when it dies).

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <csignal>
#include <sys/prctl.h>

class DBusTestBus {
 public:
  DBusTestBus() = default;
  ~DBusTestBus() { stop(); }
  DBusTestBus(const DBusTestBus&) = delete;
  DBusTestBus& operator=(const DBusTestBus&) = delete;

  // Starts the daemon and waits (bounded) for its address. Returns false if it does not start.
  bool start() {
    if (!dir_.isValid()) return false;
    const QString config = dir_.filePath("bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:dir=" + dir_.path().toUtf8() + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n");
    file.close();
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    daemon_.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                          QStringLiteral("--print-address=1")});
    daemon_.setStandardErrorFile(QProcess::nullDevice());  // as root it reports the fd limit it may not raise
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    daemon_.start(QIODevice::ReadOnly);
    if (!daemon_.waitForStarted(10000)) return false;
    QByteArray line;
    while (!line.contains('\n')) {
      if (!daemon_.waitForReadyRead(10000)) return false;
      line += daemon_.readAll();
    }
    address_ = QString::fromUtf8(line.left(line.indexOf('\n')).trimmed());
    return !address_.isEmpty();
  }

  void stop() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) {
      daemon_.kill();
      daemon_.waitForFinished(5000);
    }
  }

  QString address() const { return address_; }

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
};
