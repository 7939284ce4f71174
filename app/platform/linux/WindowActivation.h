#pragma once

#include <QByteArray>
#include <functional>

class QWindow;

// Brings a window forward on behalf of the program that launched us. A launcher hands the program
// it starts an activation token (XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11); the
// compositor's focus-stealing prevention lets a window come forward only with such a token.
//
// `show` shows (and raises) the window and returns it. Without a token it is simply called. On X11
// the token becomes Qt's startup id before the window is shown (for a window that was open already
// it is put on the window and the launcher's startup notification is ended here); on Wayland the
// shown window asks the compositor for activation through xdg-activation-v1 with the token.
void activateWithToken(const QByteArray& token, const std::function<QWindow*()>& show);
