#pragma once

#include <functional>

#include "AppState.h"
#include "HelperController.h"

// The mute decision: in mode `always` the switch alone; in mode `onDevice` the switch and a
// selected device being connected (asked only when the switch is on).
bool muteDecision(AppState::BlockMode mode, bool isEnabled, const std::function<bool()>& anySelectedConnected);

// Decides, writes the flag file through `writer`, stores the result in `blocking` (also when it is
// unchanged) and refreshes the status item. The application delegate's `evaluate` is this call.
void evaluate(AppState& state, HelperController& writer, const std::function<void()>& refreshUI);
