#pragma once

// Starting the application at login. The setting is not stored by the application: it is
// whatever the platform's autostart facility says (on Linux, the XDG autostart entry). Main thread.
namespace LoginItem {

// Read afresh on every call: the menu's check mark.
bool isEnabled();

// Unregisters when enabled, registers otherwise. A failure leaves one log line and changes
// nothing; nothing is retried or shown.
void toggle();

}  // namespace LoginItem
