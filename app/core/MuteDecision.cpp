#include "MuteDecision.h"

bool muteDecision(AppState::BlockMode mode, bool isEnabled, const std::function<bool()>& anySelectedConnected) {
  if (mode == AppState::BlockMode::onDevice) return isEnabled && anySelectedConnected();
  return isEnabled;
}

void evaluate(AppState& state, HelperController& writer, const std::function<void()>& refreshUI) {
  const bool decision = muteDecision(state.mode, state.isEnabled, [&] { return state.anySelectedConnected(); });
  writer.set(decision);
  state.blocking = decision;
  if (refreshUI) refreshUI();
}
