#pragma once

#include <QUrl>
#include <functional>

class QAbstractButton;
class QMessageBox;
class QWidget;

// The two places where the interface hands control to something outside the program: a modal
// dialog waiting for a person, and the system opening a URL. Tests put their own answer in.
namespace UiSeams {

// Runs `box` modally and returns the button that closed it (null if none did).
using ModalRunner = std::function<QAbstractButton*(QMessageBox& box)>;
// Replaces the runner; an empty function restores the real modal run.
void setModalRunner(ModalRunner runner);
QAbstractButton* runModal(QMessageBox& box);
// The dialog whose answer runModal is waiting for, or null.
QWidget* waitingDialog();
// `window` (the settings window) has just been shown: the dialog waiting for an answer, if any,
// becomes its dialog, so that the window manager or compositor keeps it above `window`, and is
// raised. A dialog shown while such a window is on screen starts out as its dialog.
void keepWaitingDialogAbove(QWidget& window);

// Asks the system to open `url` (a mail link opens the user's mail program).
using UrlOpener = std::function<bool(const QUrl& url)>;
// Replaces the opener; an empty function restores QDesktopServices.
void setUrlOpener(UrlOpener opener);
bool openUrl(const QUrl& url);

// Hides every window of the application, dialogs and menus included; a dialog waiting in its own
// event loop returns from it. For the quit, which no window may refuse.
void closeAllWindows();

}  // namespace UiSeams
