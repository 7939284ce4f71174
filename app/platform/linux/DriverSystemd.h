#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The virtual HID device service on Linux is the systemd unit of trevlo-vhid-service.
// It counts as active when systemd reports the unit both active and enabled; activation asks
// systemd, through polkit, to enable and start it.
namespace DriverSystemd {

inline constexpr char kUnit[] = "trevlo-vhid-service.service";
inline constexpr char kSystemctl[] = "/usr/bin/systemctl";
inline constexpr char kPkexec[] = "/usr/bin/pkexec";

// Runs `<systemctl> is-active <unit>` and `<systemctl> is-enabled <unit>` (argument lists, no
// shell) and answers whether they reported "active" and "enabled". A tool that cannot be
// started, or that does not end within `timeoutMs`, counts as not active.
bool isServiceActive(const QString& systemctl, int timeoutMs = 10000);

// True when the first non-empty line of a tool's output, decoded as UTF-8 and trimmed, is
// exactly `word`. Output that is not valid UTF-8 counts as empty.
bool firstLineIs(const QByteArray& output, const QString& word);

struct Command {
  QString program;
  QStringList arguments;
};

// `<pkexec> <systemctl> enable --now <unit>`.
Command activationCommand(const QString& pkexec, const QString& systemctl);

}  // namespace DriverSystemd
