/*
 * Plays the system beep, unless a test has installed a replacement function, which then runs
 * instead.
 */
#include "AlertSound.h"

#include <QApplication>

namespace {
std::function<void()>& testSound() {
  static std::function<void()> sound;
  return sound;
}
}  // namespace

void playAlertSound() {
  if (auto& sound = testSound()) {
    sound();
    return;
  }
  QApplication::beep();
}

void setAlertSoundForTesting(std::function<void()> sound) { testSound() = std::move(sound); }
