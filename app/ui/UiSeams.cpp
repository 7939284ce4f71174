#include "UiSeams.h"

#include <QDesktopServices>
#include <QMessageBox>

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

}  // namespace UiSeams
