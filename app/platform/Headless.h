#pragma once

// Running without a display.
namespace Headless {

// Before the application object exists: where the session offers no display at all, the
// application runs headless (Qt's offscreen platform) rather than fail. A platform chosen
// explicitly (QT_QPA_PLATFORM) is left alone.
void whereNoDisplay();

}  // namespace Headless
