/*
 * Shows the driver-activation explanation as a modal, stay-on-top message box built from localized
 * texts, and calls the caller's activation callback when the user accepts. A test can queue one
 * answer with setNextAnswer; showExplanation then takes that answer and clears it instead of
 * showing the box.
 */
#include "DriverSetup.h"

#include "L10n.h"
#include "UiSeams.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace DriverSetup {
namespace {
std::optional<Answer>& nextAnswer() {
  static std::optional<Answer> answer;
  return answer;
}

Answer ask(const Explanation& e) {
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Trevlo"));
  box.setIcon(QMessageBox::Information);
  box.setText(e.title);
  box.setInformativeText(e.body);
  // QStringList::value gives an empty text for a missing index, so a list with fewer than two
  // texts still yields two buttons.
  QPushButton* activateButton = box.addButton(e.buttons.value(0), QMessageBox::AcceptRole);
  box.addButton(e.buttons.value(1), QMessageBox::RejectRole);
  box.setDefaultButton(activateButton);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // Waits for the answer without blocking the tray icon or the settings window meanwhile.
  return UiSeams::runModal(box) == activateButton ? Answer::activate : Answer::later;
}
}  // namespace

Explanation explanation() {
  return {L10n::s(QStringLiteral("driver.title")),
          L10n::s(QStringLiteral("driver.body")),
          {L10n::s(QStringLiteral("driver.activate")), L10n::s(QStringLiteral("driver.later"))}};
}

void setNextAnswer(std::optional<Answer> answer) { nextAnswer() = answer; }

void showExplanation(const std::function<void()>& activate) {
  Answer answer;
  if (nextAnswer()) {
    answer = *nextAnswer();
    nextAnswer().reset();
  } else {
    answer = ask(explanation());
  }
  // An empty callback is skipped, even when the answer is activate.
  if (answer == Answer::activate && activate) activate();
}

}  // namespace DriverSetup
