#include "UiSeams.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>

namespace UiSeams {
namespace {

ModalRunner& modalRunner() {
  static ModalRunner runner;
  return runner;
}

QPointer<QWidget>& waiting() {
  static QPointer<QWidget> dialog;
  return dialog;
}

// Ends the wait when the dialog is hidden without an answer (the quit closes every window).
class HideWatcher : public QObject {
 public:
  HideWatcher(QWidget& widget, QEventLoop& loop) : loop_(loop) { widget.installEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Hide) loop_.quit();
    return false;
  }

 private:
  QEventLoop& loop_;
};

UrlOpener& urlOpener() {
  static UrlOpener opener;
  return opener;
}

}  // namespace

void setModalRunner(ModalRunner runner) { modalRunner() = std::move(runner); }

QAbstractButton* runModal(QMessageBox& box) {
  if (const auto& runner = modalRunner()) return runner(box);
  // The call waits for the answer, but the dialog blocks no other window: the tray icon and the
  // settings window keep working meanwhile (the menu's Quit above all), and the window manager
  // does not hold the focus on the dialog for the whole application.
  box.setWindowModality(Qt::NonModal);
  // A window of its own rather than a transient of the whole application, which the window
  // manager would keep above the settings window and hand the focus to.
  box.setWindowFlags((box.windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
  QEventLoop loop;
  QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
  HideWatcher hidden(box, loop);
  const QPointer<QWidget> outer = waiting();
  waiting() = &box;
  // The application has no main window: bring the dialog to the front before waiting on it.
  box.show();
  box.raise();
  box.activateWindow();
  loop.exec();  // returns at once when the application is quitting
  waiting() = outer;
  return box.clickedButton();
}

QWidget* waitingDialog() { return waiting(); }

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
