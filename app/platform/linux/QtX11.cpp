/*
 * Gives Qt's own X connection, but only while the GUI application runs on X11 and that connection
 * has no error.
 */
#include "app/platform/linux/QtX11.h"

#include <QGuiApplication>

xcb_connection_t* qtX11Connection() {
  auto* app = qGuiApp;
  if (!app) return nullptr;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return nullptr;
  xcb_connection_t* c = x11->connection();
  if (!c || xcb_connection_has_error(c)) return nullptr;
  return c;
}
