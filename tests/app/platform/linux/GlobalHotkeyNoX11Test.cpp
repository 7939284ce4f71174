// Without an X11 display (here Qt's offscreen platform, as under Wayland) registering does
// nothing and the application runs on.
#include "app/platform/GlobalHotkey.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>

TEST(GlobalHotkeyNoX11, RegisterAndUnregisterDoNothing) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "trevlo-test";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  int triggers = 0;
  GlobalHotkey::shared().onTrigger = [&] { ++triggers; };
  GlobalHotkey::shared().registerKey();
  EXPECT_FALSE(GlobalHotkey::shared().isRegistered());
  GlobalHotkey::shared().unregister();
  GlobalHotkey::shared().unregister();
  EXPECT_FALSE(GlobalHotkey::shared().isRegistered());
  EXPECT_EQ(triggers, 0);
  GlobalHotkey::shared().onTrigger = nullptr;
}
