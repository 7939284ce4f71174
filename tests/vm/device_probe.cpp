// trevlo-vm-device-probe: the application's Linux device source and its HID monitor, printing what
// they see, for the real-kernel checks.
//
//   trevlo-vm-device-probe [grace-seconds]
//
// Output, one line per event, flushed at once:
//   STARTED kernel_events=<0|1>                 the source is listening (after the enumeration)
//   MATCHED identity=<n> key=<device key>       the source reports an interface
//   REMOVED identity=<n> key=<device key>       the source reports an interface gone
//   LIST <key>=<connected 0|1>;...              the monitor publishes its sorted list
// Runs until SIGTERM or SIGINT.

#include <QCoreApplication>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "HIDMonitor.h"
#include "UdevHIDSource.h"

namespace {

void line(const QString& text) {
  std::printf("%s\n", qUtf8Printable(text));
  std::fflush(stdout);
}

// Passes the platform's events on to the monitor and prints each of them.
class PrintingSource final : public HIDDeviceSource {
 public:
  void start(Handler matched, Handler removed) override {
    source_.start(
        [matched](const HIDInterfaceRef& d) {
          line(QStringLiteral("MATCHED identity=%1 key=%2").arg(d.identity).arg(HIDMonitor::userKey(d)));
          matched(d);
        },
        [removed](const HIDInterfaceRef& d) {
          line(QStringLiteral("REMOVED identity=%1 key=%2").arg(d.identity).arg(HIDMonitor::userKey(d)));
          removed(d);
        });
    line(QStringLiteral("STARTED kernel_events=%1").arg(source_.usesKernelEvents() ? 1 : 0));
  }

 private:
  UdevHIDSource source_;
};

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  std::signal(SIGINT, [](int) { std::_Exit(0); });

  HIDMonitor monitor([] { return std::make_unique<PrintingSource>(); });
  if (argc > 1) monitor.disconnectGrace = std::atof(argv[1]);
  monitor.onDevicesChanged = [](const QList<HIDDeviceInfo>& devices) {
    QStringList parts;
    for (const auto& d : devices) parts << QStringLiteral("%1=%2").arg(d.id).arg(d.connected ? 1 : 0);
    line(QStringLiteral("LIST ") + parts.join(QLatin1Char(';')));
  };
  monitor.start();
  return QCoreApplication::exec();
}
