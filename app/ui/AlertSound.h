#pragma once

#include <functional>

// The system alert sound that confirms a hot-key toggle.
void playAlertSound();

// Tests replace the sound to count it; an empty function restores the real one.
void setAlertSoundForTesting(std::function<void()> sound);
