#pragma once

// Starting the application at login. The setting is not stored by the application: it is
// whatever the platform's autostart facility says (on Linux, the XDG autostart entry).
namespace LoginItem {

// The platform's status; only `enabled` counts as on. Linux knows `notRegistered` and `enabled`.
enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// Read afresh on every call.
Status status();

// The menu's check mark: status() == Status::enabled.
bool isEnabled();

// Unregisters when enabled, registers in every other status. A failure leaves one log line and
// changes nothing; nothing is retried or shown.
void toggle();

}  // namespace LoginItem
