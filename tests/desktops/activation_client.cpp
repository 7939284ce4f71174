// A plain Wayland window that takes the focus and asks the compositor for an activation token, as
// a launcher does for the program it starts: tied to its surface and to the serial of the key press
// that confirmed the launch. A compositor with no keyboard (headless) gets a virtual one, whose
// Return key the client presses itself; compositors since sway 1.10 mark the window urgent rather
// than focus it for a token without such a serial. It prints the token on one line, then stays
// mapped (and focused) until it is killed.
// Usage: activation_client <app id>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "xdg-activation-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

// State shared by all listeners through their data pointer; main fills it by driving roundtrips
// and dispatches.
struct Client {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  xdg_wm_base* shell = nullptr;
  xdg_activation_v1* activation = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboards = nullptr;
  // The most recent capabilities the seat announced; main reads this again after adding a virtual
  // keyboard.
  uint32_t seatCapabilities = 0;
  bool configured = false;
  bool focused = false;
  // Serial of the keyboard enter event, used for the token when no Return press was seen.
  uint32_t enterSerial = 0;
  bool returnPressed = false;
  uint32_t keySerial = 0;
  // Stays empty until the token's done event arrives, and main dispatches until it is set.
  std::string token;
};

// Returns 1 so that main can return the result as its exit status.
int fail(const char* what) {
  std::fprintf(stderr, "activation_client: %s\n", what);
  return 1;
}

// Binds each global the client uses at a fixed version; only the first seat announced is kept, and
// global removals are ignored.
const wl_registry_listener registryListener{
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
      auto* c = static_cast<Client*>(data);
      auto bind = [&](const wl_interface* type, uint32_t version) { return wl_registry_bind(registry, name, type, version); };
      if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        c->compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
      } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        c->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
      } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !c->seat) {
        c->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
      } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        c->shell = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 1));
      } else if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
        c->activation = static_cast<xdg_activation_v1*>(bind(&xdg_activation_v1_interface, 1));
      } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        c->keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
      }
    },
    [](void*, wl_registry*, uint32_t) {}};

// Only the capabilities are kept; the seat name is ignored.
const wl_seat_listener seatListener{
    [](void* data, wl_seat*, uint32_t capabilities) { static_cast<Client*>(data)->seatCapabilities = capabilities; },
    [](void*, wl_seat*, const char*) {}};

// The keymap fd is closed unread because keys are compared by evdev code; enter and leave track
// focus.
const wl_keyboard_listener keyboardListener{
    [](void*, wl_keyboard*, uint32_t, int fd, uint32_t) { ::close(fd); },
    [](void* data, wl_keyboard*, uint32_t serial, wl_surface*, wl_array*) {
      auto* c = static_cast<Client*>(data);
      c->focused = true;
      c->enterSerial = serial;
    },
    [](void* data, wl_keyboard*, uint32_t, wl_surface*) { static_cast<Client*>(data)->focused = false; },
    [](void* data, wl_keyboard*, uint32_t serial, uint32_t, uint32_t key, uint32_t state) {
      auto* c = static_cast<Client*>(data);
      // Only presses count, so the release that follows leaves the recorded serial unchanged.
      if (key == KEY_ENTER && state == WL_KEYBOARD_KEY_STATE_PRESSED) {
        c->returnPressed = true;
        c->keySerial = serial;
      }
    },
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, int32_t, int32_t) {}};

// Answering each ping keeps the compositor from treating the client as unresponsive.
const xdg_wm_base_listener shellListener{[](void*, xdg_wm_base* shell, uint32_t serial) { xdg_wm_base_pong(shell, serial); }};

// Each configure must be acknowledged before a buffer is committed; configured lets main stop
// waiting after the first one.
const xdg_surface_listener surfaceListener{[](void* data, xdg_surface* surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  static_cast<Client*>(data)->configured = true;
}};

const xdg_toplevel_listener toplevelListener{[](void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {},
                                             [](void*, xdg_toplevel*) {}, [](void*, xdg_toplevel*, int32_t, int32_t) {},
                                             [](void*, xdg_toplevel*, wl_array*) {}};

// Copies the token string into Client, which ends main's wait loop.
const xdg_activation_token_v1_listener tokenListener{
    [](void* data, xdg_activation_token_v1*, const char* token) { static_cast<Client*>(data)->token = token; }};

// A grey buffer of width x height.
wl_buffer* makeBuffer(wl_shm* shm, int width, int height) {
  // XRGB8888 takes 4 bytes per pixel, so 320 by 200 gives a stride of 1280 and 256000 bytes.
  const int stride = width * 4;
  const int size = stride * height;
  const int fd = ::memfd_create("activation-client", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, size) != 0) return nullptr;
  void* pixels = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) return nullptr;
  // The mapping exists only to fill the pixels; the compositor reads them through the pool's fd.
  std::memset(pixels, 0x80, static_cast<size_t>(size));
  ::munmap(pixels, static_cast<size_t>(size));
  // The compositor receives its own copy of the fd with the pool, and the buffer outlives the
  // pool, so both the pool and the local fd can be released at once.
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  return buffer;
}

// A keyboard with the default keymap on the seat, made through the compositor's virtual keyboard.
zwp_virtual_keyboard_v1* addKeyboard(Client& c) {
  // Null names select the default rules, model and layout; the xkb unref calls accept null, so
  // they run on every path.
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  if (!text) return nullptr;
  // The size includes the terminating NUL, and the keymap text is sent with it.
  const size_t size = std::strlen(text) + 1;
  const int fd = ::memfd_create("activation-client-keymap", MFD_CLOEXEC);
  // A short write counts as failure, just like a failed memfd.
  const bool written = fd >= 0 && ::write(fd, text, size) == static_cast<ssize_t>(size);
  std::free(text);
  if (!written) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c.keyboards, c.seat);
  // The compositor gets its own copy of the fd, so it is closed straight after the request.
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  ::close(fd);
  return keyboard;
}

}  // namespace

// Order matters: globals first, then the seat's keyboard, then a configured and mapped surface,
// then focus and the key press, and only then the token request.
int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: activation_client <app id>");
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return fail("no Wayland display");
  Client c;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, &c);
  // One roundtrip delivers every global before any of them is checked.
  wl_display_roundtrip(display);
  if (!c.compositor || !c.shm || !c.shell) return fail("the compositor lacks wl_compositor, wl_shm or xdg_wm_base");
  if (!c.activation) return fail("the compositor offers no xdg_activation_v1");
  xdg_wm_base_add_listener(c.shell, &shellListener, &c);
  zwp_virtual_keyboard_v1* virtualKeyboard = nullptr;
  if (c.seat) {
    wl_seat_add_listener(c.seat, &seatListener, &c);
    // This roundtrip brings in the seat's first capabilities event.
    wl_display_roundtrip(display);
    // A virtual keyboard is added only when the seat has no keyboard and the manager is offered.
    if (!(c.seatCapabilities & WL_SEAT_CAPABILITY_KEYBOARD) && c.keyboards) {
      virtualKeyboard = addKeyboard(c);
      if (!virtualKeyboard) return fail("no keymap for the virtual keyboard");
      // Up to 100 roundtrips for the compositor to announce the capabilities again, now with a
      // keyboard.
      for (int round = 0; round < 100 && !(c.seatCapabilities & WL_SEAT_CAPABILITY_KEYBOARD); ++round) {
        if (wl_display_roundtrip(display) < 0) return fail("the connection broke while adding a keyboard");
      }
    }
    if (c.seatCapabilities & WL_SEAT_CAPABILITY_KEYBOARD) {
      wl_keyboard_add_listener(wl_seat_get_keyboard(c.seat), &keyboardListener, &c);
    }
  }

  wl_surface* surface = wl_compositor_create_surface(c.compositor);
  xdg_surface* xdgSurface = xdg_wm_base_get_xdg_surface(c.shell, surface);
  xdg_surface_add_listener(xdgSurface, &surfaceListener, &c);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdgSurface);
  xdg_toplevel_add_listener(toplevel, &toplevelListener, &c);
  xdg_toplevel_set_app_id(toplevel, argv[1]);
  xdg_toplevel_set_title(toplevel, argv[1]);
  // A commit without a buffer asks for the first configure; a buffer may be attached only after it
  // has been acknowledged.
  wl_surface_commit(surface);
  while (!c.configured) {
    if (wl_display_dispatch(display) < 0) return fail("the connection broke before the first configure");
  }
  wl_buffer* buffer = makeBuffer(c.shm, 320, 200);
  if (!buffer) return fail("no shared-memory buffer");
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_commit(surface);
  // Mapped now; the compositor focuses a new window, and a keyboard (if the seat has one) enters.
  wl_display_roundtrip(display);
  // A second roundtrip collects events the compositor sends in reply to the first, such as the
  // keyboard enter.
  wl_display_roundtrip(display);

  // The user confirms the launch with Return (on the virtual keyboard, the client presses it).
  if (virtualKeyboard && c.focused) {
    // The 0 and 1 are the key events' times; the key is pressed and then released so it is not
    // left held down.
    zwp_virtual_keyboard_v1_key(virtualKeyboard, 0, KEY_ENTER, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(virtualKeyboard, 1, KEY_ENTER, WL_KEYBOARD_KEY_STATE_RELEASED);
    // Waits until the press comes back through the client's own keyboard listener, which supplies
    // keySerial.
    for (int round = 0; round < 100 && !c.returnPressed; ++round) {
      if (wl_display_roundtrip(display) < 0) return fail("the connection broke while pressing Return");
    }
  }

  // The token, tied to this focused surface and to the key press's serial, else the keyboard's
  // entry's.
  xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(c.activation);
  xdg_activation_token_v1_add_listener(request, &tokenListener, &c);
  xdg_activation_token_v1_set_surface(request, surface);
  // A serial is attached only when the window is focused and a seat exists; otherwise the token is
  // tied to the surface alone.
  if (c.focused && c.seat) {
    xdg_activation_token_v1_set_serial(request, c.returnPressed ? c.keySerial : c.enterSerial, c.seat);
  }
  xdg_activation_token_v1_commit(request);
  while (c.token.empty()) {
    if (wl_display_dispatch(display) < 0) return fail("the compositor gave no token");
  }
  std::printf("%s\n", c.token.c_str());
  std::fflush(stdout);

  // Keeps dispatching so that the window stays mapped and pings are answered; 0 is returned only
  // after the connection breaks.
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
