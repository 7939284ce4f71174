#pragma once

#include <QString>
#include <memory>

class QMessageBox;

namespace AboutPanel {

// Answers of the panel's two buttons, in the order they are added.
constexpr int kAnswerOK = 1000;
constexpr int kAnswerContact = 1001;

// The version shown: `raw` when it is a non-empty text, otherwise "1.0".
QString versionOr10(const char* raw);
// The application's version (the project version of the build).
QString version();

// The panel: "Trevlo <version>", the about text, the buttons "about.ok" (default) and
// "about.contact".
std::unique_ptr<QMessageBox> makePanel();

// Shows the panel modally and, for the contact button, asks the system to open the mail link to
// support. Returns the answer (kAnswerOK when the panel closed without the contact button).
int showAbout();

}  // namespace AboutPanel

using AboutPanel::showAbout;
