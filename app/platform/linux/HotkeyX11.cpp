/*
 * Grabs Control+Alt+T passively on every root window of Qt's X connection and reports presses
 * through a native event filter. `grab` finds the keycodes of the T keysym and of Num Lock, reads
 * which modifier bit Num Lock sits on, and sends one checked grab for each root, keycode and lock
 * variant. Only the grabs the server accepted go into `grabs_`, and `release` undoes exactly
 * those. The filter matches key events against `grabs_`, leaves the lock bits out when it compares
 * modifiers, and uses `held_` so that key repeat fires the callback once per press.
 */
#include "app/platform/linux/HotkeyX11.h"

#include "app/platform/linux/QtX11.h"

#include <QCoreApplication>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// Control plus Mod1 is the combination itself. kAllModifiers covers the eight core modifier bits,
// so the pointer button bits in an event's state drop out.
constexpr std::uint16_t kModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
constexpr std::uint16_t kAllModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL |
                                        XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 |
                                        XCB_MOD_MASK_5;

// The library returns an array that ends at XCB_NO_SYMBOL and must be freed with free. Duplicates
// are dropped so that the same key is never grabbed twice. The result is empty when no key
// produces `sym`.
std::vector<std::uint8_t> keycodesFor(xcb_key_symbols_t* syms, xcb_keysym_t sym) {
  std::vector<std::uint8_t> out;
  std::unique_ptr<xcb_keycode_t, decltype(&std::free)> codes(xcb_key_symbols_get_keycode(syms, sym), &std::free);
  if (!codes) return out;
  for (const xcb_keycode_t* k = codes.get(); *k != XCB_NO_SYMBOL; ++k) {
    if (std::find(out.begin(), out.end(), *k) == out.end()) out.push_back(*k);
  }
  return out;
}

// The modifier bit(s) that any of `keycodes` is mapped to (for Num Lock usually Mod2).
std::uint16_t modifierMaskOf(xcb_connection_t* c, const std::vector<std::uint8_t>& keycodes) {
  if (keycodes.empty()) return 0;
  std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> reply(
      xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr), &std::free);
  if (!reply) return 0;
  const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply.get());
  const int perModifier = reply->keycodes_per_modifier;
  std::uint16_t mask = 0;
  // The map has eight rows of `keycodes_per_modifier` entries, and row `mod` is modifier bit
  // `mod`. With 4 entries per row and Num Lock's keycode at map[17], the key is in row 4 (Mod2),
  // so the mask is 0x10. Zero entries are unused slots.
  for (int mod = 0; mod < 8; ++mod) {
    for (int j = 0; j < perModifier; ++j) {
      const xcb_keycode_t k = map[mod * perModifier + j];
      if (k != 0 && std::find(keycodes.begin(), keycodes.end(), k) != keycodes.end()) mask |= 1u << mod;
    }
  }
  return mask;
}

}  // namespace

HotkeyX11::~HotkeyX11() { release(); }

bool HotkeyX11::hasDisplay() { return qtX11Connection() != nullptr; }

int HotkeyX11::grab(std::function<void()> onPress) {
  release();
  xcb_connection_t* c = qtX11Connection();
  if (!c) return 0;

  std::vector<std::uint8_t> keycodes;
  std::vector<std::uint8_t> numLockCodes;
  if (xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c)) {
    keycodes = keycodesFor(syms, XK_t);
    numLockCodes = keycodesFor(syms, XK_Num_Lock);
    xcb_key_symbols_free(syms);
  }
  if (keycodes.empty()) return 0;

  // Control and Alt are taken out of the mask so that Num Lock can never be one of the bits the
  // check ignores. With Num Lock on Mod2 the variants are 0x0C, 0x0E, 0x1C and 0x1E. When the mask
  // is 0 or equals Lock, the two extra variants would only repeat the first two.
  const std::uint16_t numLock = modifierMaskOf(c, numLockCodes) & ~kModifiers;
  ignoredMask_ = XCB_MOD_MASK_LOCK | numLock;
  std::vector<std::uint16_t> variants{kModifiers, kModifiers | XCB_MOD_MASK_LOCK};
  if (numLock != 0 && numLock != XCB_MOD_MASK_LOCK) {
    variants.push_back(kModifiers | numLock);
    variants.push_back(kModifiers | numLock | XCB_MOD_MASK_LOCK);
  }

  // Send every grab first, then collect the answers: one round trip. Checked requests hand
  // their errors (BadAccess when another client holds the combination) to us, not to Qt's
  // error log.
  struct Pending {
    Grab grab;
    xcb_void_cookie_t cookie;
  };
  std::vector<Pending> pending;
  // The grabs are sent for every screen's root; one screen, one keycode and four variants make
  // four requests.
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it)) {
    const xcb_window_t root = it.data->root;
    for (std::uint8_t keycode : keycodes) {
      for (std::uint16_t mods : variants) {
        pending.push_back({{root, keycode, mods},
                           xcb_grab_key_checked(c, 0, root, mods, keycode, XCB_GRAB_MODE_ASYNC,
                                                XCB_GRAB_MODE_ASYNC)});
      }
    }
  }
  // Each refused grab is dropped on its own, so a partial success still counts.
  for (const Pending& p : pending) {
    if (xcb_generic_error_t* error = xcb_request_check(c, p.cookie)) {
      std::free(error);
      continue;
    }
    grabs_.push_back(p.grab);
  }
  if (grabs_.empty()) return 0;

  connection_ = c;
  onPress_ = std::move(onPress);
  held_ = false;
  // The filter is installed only once at least one grab holds, and `filterInstalled_` lets
  // `release` remove it exactly once.
  QCoreApplication::instance()->installNativeEventFilter(this);
  filterInstalled_ = true;
  return grabbedCount();
}

void HotkeyX11::release() {
  if (filterInstalled_) {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    filterInstalled_ = false;
  }
  // The connection belongs to Qt; once the application object is gone so are its grabs.
  if (!grabs_.empty() && connection_ && qtX11Connection() == connection_) {
    auto* c = static_cast<xcb_connection_t*>(connection_);
    for (const Grab& g : grabs_) xcb_ungrab_key(c, g.keycode, g.root, g.modifiers);
    xcb_flush(c);
  }
  // The state is cleared even when no ungrab was sent, so the next `grab` starts empty.
  grabs_.clear();
  connection_ = nullptr;
  onPress_ = nullptr;
  held_ = false;
}

// Only the window and keycode are matched here; the filter checks the modifiers.
bool HotkeyX11::isOurs(std::uint32_t window, std::uint8_t keycode) const {
  return std::any_of(grabs_.begin(), grabs_.end(),
                     [&](const Grab& g) { return g.root == window && g.keycode == keycode; });
}

bool HotkeyX11::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || !message) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks events sent with SendEvent; masking it treats them like the server's own.
  switch (event->response_type & 0x7f) {
    case XCB_KEY_PRESS: {
      const auto* key = static_cast<const xcb_key_press_event_t*>(message);
      if (!isOurs(key->event, key->detail)) return false;
      // A state of Control, Alt, Num Lock on Mod2 and Button1 (0x11C) masks to 0x1C, and without
      // the ignored 0x12 it leaves 0x0C, so the press fires. With Shift added it leaves 0x0D, and
      // the event goes on to Qt. Returning true keeps a matched event from Qt.
      if ((key->state & kAllModifiers & ~ignoredMask_) != kModifiers) return false;
      if (held_) return true;  // key repeat of the same press
      held_ = true;
      // The callback is copied first, so it stays alive even if it calls `release`, which clears
      // `onPress_`.
      if (auto callback = onPress_) callback();
      return true;
    }
    case XCB_KEY_RELEASE: {
      const auto* key = static_cast<const xcb_key_release_event_t*>(message);
      if (!isOurs(key->event, key->detail)) return false;
      // A release of T under any modifiers ends the press.
      held_ = false;
      return true;
    }
    default:
      return false;
  }
}
