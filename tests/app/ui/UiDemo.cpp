// A small tray application for the real-display test: the status item, the settings window and
// the about panel on a private settings file and flag file, with made-up devices. The test drives
// it with the mouse and keyboard through the X server; standard input takes commands that play
// the part of the device monitor (one per line):
//   connect <name>       a device appears (or comes back) connected
//   disconnect <name>    the device stays listed, disconnected
//   dump                 prints what the menu and the settings window show, ending in "dump end"
// Standard output reports "menu-shown", "settings-shown", "about-shown", "about-answer <n>",
// "dump ..." lines and "about-to-quit".
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

#include "AboutPanel.h"
#include "AppState.h"
#include "HelperController.h"
#include "MuteDecision.h"
#include "SettingsView.h"
#include "StatusItem.h"
#include "UiSeams.h"

namespace {

void say(const QString& line) {
  std::cout << line.toStdString() << std::endl;
}

QString keyFor(const QString& name) { return name + QStringLiteral("#1133:") + QString::number(qHash(name) % 50000); }

void setConnected(AppState& state, const QString& name, bool connected) {
  QList<HIDDeviceInfo> list = state.devices;
  bool found = false;
  for (HIDDeviceInfo& d : list) {
    if (d.name == name) {
      d.connected = connected;
      found = true;
    }
  }
  if (!found) list << HIDDeviceInfo{keyFor(name), name, connected};
  // The monitor's order: connected first, then by name.
  std::stable_sort(list.begin(), list.end(), [](const HIDDeviceInfo& a, const HIDDeviceInfo& b) {
    if (a.connected != b.connected) return a.connected;
    return a.name < b.name;
  });
  state.devices = list;
}

void dump(const StatusItem& item, const SettingsWindow* window) {
  QStringList items;
  for (QAction* a : item.menu()->actions()) {
    items << (a->isSeparator() ? QStringLiteral("---")
                               : a->text() + (a->isChecked() ? QStringLiteral(" [x]") : QString()));
  }
  say(QStringLiteral("dump menu ") + items.join(QStringLiteral(" | ")));
  say(QStringLiteral("dump tray visible=%1").arg(item.statusItem()->isVisible()));
  if (!window || !window->isVisible()) {
    say(QStringLiteral("dump settings hidden"));
    say(QStringLiteral("dump end"));
    return;
  }
  say(QStringLiteral("dump settings %1x%2 title=%3")
          .arg(window->width())
          .arg(window->height())
          .arg(window->windowTitle()));
  // Which window object this is, and its native window.
  say(QStringLiteral("dump settings-object %1 native=%2")
          .arg(reinterpret_cast<quintptr>(window), 0, 16)
          .arg(window->winId()));
  for (QWidget* row : window->findChildren<QWidget*>(QStringLiteral("deviceRow"))) {
    auto* box = row->findChild<QCheckBox*>();
    auto* remark = row->findChild<QLabel*>(QStringLiteral("disconnectedRemark"));
    say(QStringLiteral("dump row %1 checked=%2 remark=%3")
            .arg(box->text())
            .arg(box->isChecked())
            .arg(remark ? remark->text() : QStringLiteral("-")));
  }
  if (auto* status = window->findChild<QLabel*>(QStringLiteral("statusText"))) {
    say(QStringLiteral("dump status ") + status->text());
  }
  say(QStringLiteral("dump end"));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  QTemporaryDir dir;
  AppState state(SettingsStore::atPath(dir.filePath(QStringLiteral("settings.json"))));
  HelperController writer(dir.filePath(QStringLiteral("state")));
  std::unique_ptr<SettingsWindow> settingsWindow;
  bool loginEnabled = false;

  StatusMenuActions actions;
  actions.openSettings = [&] {
    openSettings(settingsWindow, state);
    say(QStringLiteral("settings-shown"));
  };
  actions.showAbout = [] {
    QTimer::singleShot(0, [] { say(QStringLiteral("about-shown")); });
    say(QStringLiteral("about-answer %1").arg(AboutPanel::showAbout()));
  };
  actions.activateDriver = [] { say(QStringLiteral("activate-driver")); };
  actions.toggleLaunchAtLogin = [&] { loginEnabled = !loginEnabled; };
  actions.isLaunchAtLoginEnabled = [&] { return loginEnabled; };
  actions.quit = [] { QCoreApplication::quit(); };
  StatusItem item(state, actions);
  UiSeams::setUrlOpener([](const QUrl& url) {
    say(QStringLiteral("open-url ") + url.toString());
    return true;
  });

  // The delegate's wiring in small: every settings change or device list decides again later.
  auto evaluateLater = [&] {
    QTimer::singleShot(0, &app, [&] { evaluate(state, writer, [&] { item.refreshUI(); }); });
  };
  Cancellable c1 = state.selectedIDs.subscribeChanges([&](const auto&) { evaluateLater(); });
  Cancellable c2 = state.isEnabled.subscribeChanges([&](const auto&) { evaluateLater(); });
  Cancellable c3 = state.mode.subscribeChanges([&](const auto&) { evaluateLater(); });
  Cancellable c4 = state.devices.subscribeChanges([&](const auto&) { evaluateLater(); });

  item.setupStatusItem();
  QObject::connect(item.menu(), &QMenu::aboutToShow, &app, [&] {
    QTimer::singleShot(0, &app, [] { say(QStringLiteral("menu-shown")); });
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { say(QStringLiteral("about-to-quit")); });

  state.selectedIDs = {keyFor(QStringLiteral("Travel Mouse"))};
  setConnected(state, QStringLiteral("Wireless Mouse M185"), true);
  setConnected(state, QStringLiteral("Travel Mouse"), false);
  setConnected(state, QStringLiteral("USB Optical Mouse"), true);
  evaluate(state, writer, [&] { item.refreshUI(); });

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string buffer;
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char chunk[512];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      input.setEnabled(false);  // end of input: keep running until quit
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
      const QString line = QString::fromStdString(buffer.substr(0, eol)).trimmed();
      buffer.erase(0, eol + 1);
      const QString arg = line.section(QLatin1Char(' '), 1);
      if (line.startsWith(QStringLiteral("connect "))) setConnected(state, arg, true);
      if (line.startsWith(QStringLiteral("disconnect "))) setConnected(state, arg, false);
      if (line == QStringLiteral("dump")) {
        // After the posted refreshes and evaluations of the commands before it.
        QTimer::singleShot(0, &app, [&] { QTimer::singleShot(0, &app, [&] { dump(item, settingsWindow.get()); }); });
      }
    }
  });

  say(QStringLiteral("ready"));
  const int status = QApplication::exec();
  settingsWindow.reset();
  return status;
}
