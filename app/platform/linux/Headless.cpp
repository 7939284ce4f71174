/*
 * Switches Qt to its offscreen platform when no X11 or Wayland display is set and no platform was
 * chosen.
 */
#include "app/platform/Headless.h"

#include <QByteArray>

#include <cstdlib>

namespace Headless {

namespace {
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}
}  // namespace

void whereNoDisplay() {
  if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY") && std::getenv("QT_QPA_PLATFORM") == nullptr) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
}

}  // namespace Headless
