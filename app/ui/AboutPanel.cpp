/*
 * Builds and shows the application's about alert: a bold "Trevlo <version>" line, the localized
 * about text, an OK button and a contact button. makePanel assembles the box, and showAbout runs
 * it modally through UiSeams. When the contact button was pressed, showAbout then asks UiSeams to
 * open a mailto link to the support address.
 */
#include "AboutPanel.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "L10n.h"
#include "UiSeams.h"

namespace AboutPanel {

// A null pointer and a text of only whitespace both give "1.0"; for example " 2.3 " gives "2.3".
QString versionOr10(const char* raw) {
  const QString text = raw ? QString::fromUtf8(raw).trimmed() : QString();
  return text.isEmpty() ? QStringLiteral("1.0") : text;
}

QString version() {
#ifdef TREVLO_VERSION
  return versionOr10(TREVLO_VERSION);
#else
  return versionOr10(nullptr);
#endif
}

std::unique_ptr<QMessageBox> makePanel() {
  auto box = std::make_unique<QMessageBox>();
  box->setWindowTitle(QStringLiteral("Trevlo"));
  box->setText(QStringLiteral("Trevlo ") + version());
  box->setInformativeText(L10n::s(QStringLiteral("about.info")));
  box->setTextFormat(Qt::PlainText);
  // The first line is the alert's bold message.
  if (auto* message = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
  }
  QPushButton* ok = box->addButton(L10n::s(QStringLiteral("about.ok")), QMessageBox::AcceptRole);
  box->addButton(L10n::s(QStringLiteral("about.contact")), QMessageBox::ActionRole);
  box->setDefaultButton(ok);
  // Escape and the title bar's close button answer "about.ok".
  box->setEscapeButton(ok);
  // An alert, not a window of its own: closing it never ends the application.
  box->setAttribute(Qt::WA_QuitOnClose, false);
  return box;
}

int showAbout() {
  const auto box = makePanel();
  const QList<QAbstractButton*> buttons = box->buttons();
  QAbstractButton* contact = nullptr;
  for (QAbstractButton* b : buttons) {
    // The contact button is the only one added with ActionRole, so its role finds it without
    // makePanel having to return it.
    if (box->buttonRole(b) == QMessageBox::ActionRole) contact = b;
  }
  QAbstractButton* pressed = UiSeams::runModal(*box);
  // A null result, as when the panel closes without any button, counts as OK.
  const int answer = (pressed && pressed == contact) ? kAnswerContact : kAnswerOK;
  if (answer == kAnswerContact) {
    const QUrl url(QStringLiteral("mailto:") + L10n::supportEmail());
    // An address that makes no valid URL opens nothing, yet the answer stays kAnswerContact.
    if (url.isValid()) UiSeams::openUrl(url);
  }
  return answer;
}

}  // namespace AboutPanel
