#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The dialog that explains the driver's activation and, on consent, starts it.
namespace DriverSetup {

enum class Answer { activate, later };

// What the dialog shows: title, text and the buttons in order (first: activate, second: later).
struct Explanation {
  QString title;
  QString body;
  QStringList buttons;
};
Explanation explanation();

// Shows the explanation modally, in front of other applications; on "activate" calls `activate`
// (the entry point passes the platform's activation). Any other answer does nothing.
void showExplanation(const std::function<void()>& activate);

// Test hook: the next showExplanation() takes this answer instead of showing the dialog.
// Used once, then cleared.
void setNextAnswer(std::optional<Answer> answer);

}  // namespace DriverSetup
