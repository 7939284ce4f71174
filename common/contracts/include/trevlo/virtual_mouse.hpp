#pragma once

// The virtual mouse that trevlo-vhid-service makes through uinput while the touchpad is muted: how
// it names itself to the kernel. The service creates it with these values; whoever looks at the
// machine's pointing devices (trevlo-activity) recognises it by them and leaves it out, since it is
// no mouse of the user's and would otherwise keep itself "in use".

namespace trevlo::virtual_mouse {

inline constexpr const char* device_name = "Trevlo virtual mouse";
inline constexpr unsigned bus = 0x03;         // BUS_USB: libinput counts it as an external mouse
inline constexpr unsigned vendor_id = 0x1209; // pid.codes, for open projects
inline constexpr unsigned product_id = 0x7e70;
inline constexpr unsigned version = 0x0100;

}  // namespace trevlo::virtual_mouse
