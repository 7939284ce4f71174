#pragma once

#include <xcb/xcb.h>

// The application's own X11 connection, or null when Qt runs on another platform (Wayland,
// offscreen) or the connection has failed.
xcb_connection_t* qtX11Connection();
