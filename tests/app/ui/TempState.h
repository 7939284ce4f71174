#pragma once

#include <QTemporaryDir>
#include <memory>

#include "AppState.h"

// An AppState on a private settings file that disappears with the test.
struct TempState {
  QTemporaryDir dir;
  std::unique_ptr<AppState> state =
      std::make_unique<AppState>(SettingsStore::atPath(dir.filePath(QStringLiteral("settings.json"))));
};
