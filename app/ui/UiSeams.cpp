#include "UiSeams.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QWindow>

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

// True while a waiting dialog is hidden only to be shown again above another window.
bool restacking = false;

// Ends the wait when the dialog is hidden without an answer (the quit closes every window).
class HideWatcher : public QObject {
 public:
  HideWatcher(QWidget& widget, QEventLoop& loop) : loop_(loop) { widget.installEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Hide && !restacking) loop_.quit();
    return false;
  }

 private:
  QEventLoop& loop_;
};

// The visible window of the application that a new dialog belongs above: the active one, else
// any ordinary window on screen (a dialog never belongs to a menu or a tooltip).
QWindow* windowToStayAbove(const QWidget& dialog) {
  QWidget* active = QApplication::activeWindow();
  if (active && active != &dialog && active->isVisible() && active->windowHandle()) return active->windowHandle();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == &dialog || !w->isVisible() || !w->windowHandle()) continue;
    const Qt::WindowType type = w->windowType();
    if (type == Qt::Window || type == Qt::Dialog) return w->windowHandle();
  }
  return nullptr;
}

// Makes `dialog` a dialog of `parent`; the platform learns of it when the dialog is mapped.
void belongTo(QWidget& dialog, QWindow* parent) {
  dialog.winId();  // creates the platform window, which carries the relation
  dialog.windowHandle()->setTransientParent(parent);
}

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
  // A window of its own, no transient of the whole application; but where an application window
  // is on screen (the settings window), the dialog belongs to it and stays above it, so it is
  // never hidden underneath.
  box.setWindowFlags((box.windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
  belongTo(box, windowToStayAbove(box));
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

void keepWaitingDialogAbove(QWidget& window) {
  QWidget* dialog = waiting();
  if (!dialog || dialog == &window || !window.windowHandle()) return;
  if (dialog->windowHandle() && dialog->windowHandle()->transientParent() != window.windowHandle()) {
    // The relation is read when the dialog is mapped (an xdg-shell parent on Wayland,
    // WM_TRANSIENT_FOR on X11): shown again, it is mapped as the window's dialog.
    restacking = true;
    dialog->hide();
    belongTo(*dialog, window.windowHandle());
    dialog->show();
    restacking = false;
  }
  dialog->raise();
  dialog->activateWindow();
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
