#include "UiSeams.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>

namespace UiSeams {
namespace {

ModalRunner& modalRunner() {
  static ModalRunner runner;
  return runner;
}

UrlOpener& urlOpener() {
  static UrlOpener opener;
  return opener;
}

}  // namespace

void setModalRunner(ModalRunner runner) { modalRunner() = std::move(runner); }

QAbstractButton* runModal(QMessageBox& box) {
  if (const auto& runner = modalRunner()) return runner(box);
  // Modal to no window of ours rather than to the whole application: the call still waits for
  // the answer, but the tray icon and the settings window keep working meanwhile (the menu's Quit
  // above all).
  box.setWindowModality(Qt::WindowModal);
  // The application has no main window: bring the dialog to the front before waiting on it.
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  return box.clickedButton();
}

void setUrlOpener(UrlOpener opener) { urlOpener() = std::move(opener); }

bool openUrl(const QUrl& url) {
  if (const auto& opener = urlOpener()) return opener(url);
  return QDesktopServices::openUrl(url);
}

void closeAllWindows() {
  // Hiding one window can close or delete others (a menu's parent, a dialog's children).
  QList<QPointer<QWidget>> windows;
  for (QWidget* w : QApplication::topLevelWidgets()) windows << w;
  for (const QPointer<QWidget>& w : windows) {
    if (w && w->isVisible()) w->hide();
  }
}

}  // namespace UiSeams
