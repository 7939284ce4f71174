// The hot key against a real X server: a private Xvfb, key presses injected with xdotool.
//
// Every check ends with a marker key (F12, grabbed by the test itself with any modifiers). The
// server delivers events to a client in order and Qt filters them in order on the main thread,
// so once the marker has arrived every earlier press has been seen or will never be.
#include "DBusTestBus.h"
#include "LogLines.h"
#include "XvfbEnvironment.h"

#include "app/platform/GlobalHotkey.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace {

// A session bus without the desktop portal, as on most X11 desktops: the registration asks it for
// GlobalShortcuts, hears there is none and grabs on X11.
class SessionBusWithoutPortal : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(bus_.start());
    setenv("DBUS_SESSION_BUS_ADDRESS", qPrintable(bus_.address()), 1);
  }

 private:
  DBusTestBus bus_;
};
const auto* const sessionBus = ::testing::AddGlobalTestEnvironment(new SessionBusWithoutPortal);
const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

xcb_connection_t* qtConnection() {
  return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_window_t rootOf(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

xcb_keycode_t keycodeOf(xcb_connection_t* c, xcb_keysym_t sym) {
  xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c);
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, sym);
  const xcb_keycode_t code = codes ? codes[0] : 0;
  std::free(codes);
  xcb_key_symbols_free(syms);
  return code;
}

bool grabKey(xcb_connection_t* c, xcb_keycode_t key, std::uint16_t modifiers) {
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_grab_key_checked(c, 0, rootOf(c), modifiers, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  std::free(error);
  return error == nullptr;
}

// Sees the marker key and remembers the modifier state it came with.
class Marker : public QAbstractNativeEventFilter {
 public:
  explicit Marker(xcb_keycode_t key) : key_(key) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    const int kind = event->response_type & 0x7f;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    auto* key = static_cast<xcb_key_press_event_t*>(message);
    if (key->detail != key_) return false;
    if (kind == XCB_KEY_PRESS) {
      ++seen;
      state = key->state;
    }
    return true;
  }
  int seen = 0;
  std::uint16_t state = 0;

 private:
  xcb_keycode_t key_;
};

class GlobalHotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = qtConnection();
    ASSERT_NE(c_, nullptr);
    markerKey_ = keycodeOf(c_, XK_F12);
    ASSERT_TRUE(grabKey(c_, markerKey_, XCB_MOD_MASK_ANY));
    marker_ = std::make_unique<Marker>(markerKey_);
    QCoreApplication::instance()->installNativeEventFilter(marker_.get());
    GlobalHotkey::shared().onTrigger = [this] { ++triggers_; };
  }

  void TearDown() override {
    GlobalHotkey::shared().unregister();
    GlobalHotkey::shared().onTrigger = nullptr;
    // Leave no lock switched on for the next test.
    press({});
    if (marker_->state & XCB_MOD_MASK_LOCK) press({"Caps_Lock"});
    if (marker_->state & XCB_MOD_MASK_2) press({"Num_Lock"});
    QCoreApplication::instance()->removeNativeEventFilter(marker_.get());
    xcb_ungrab_key(c_, markerKey_, rootOf(c_), XCB_MOD_MASK_ANY);
    xcb_flush(c_);
  }

  // Types the chords, then the marker, and waits until the marker has been filtered.
  void press(const QStringList& chords) {
    const int before = marker_->seen;
    QStringList args{QStringLiteral("key")};
    args << chords << QStringLiteral("F12");
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), args), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return marker_->seen > before; }, 10000)) << "marker key never arrived";
  }

  // Registers and waits until the registration has settled: grabbed, or refused with a log line.
  void registerKey(LogLines* log = nullptr) {
    std::optional<LogLines> own;
    if (!log) log = &own.emplace();
    GlobalHotkey::shared().registerKey();
    ASSERT_TRUE(QTest::qWaitFor([&] { return GlobalHotkey::shared().isRegistered() || !log->lines.isEmpty(); },
                                10000));
  }

  xcb_connection_t* c_ = nullptr;
  xcb_keycode_t markerKey_ = 0;
  std::unique_ptr<Marker> marker_;
  int triggers_ = 0;
};

TEST_F(GlobalHotkeyTest, ControlAltTFiresOncePerPress) {
  registerKey();
  ASSERT_TRUE(GlobalHotkey::shared().isRegistered());
  press({"ctrl+alt+t"});
  EXPECT_EQ(triggers_, 1);
  press({"ctrl+alt+t", "ctrl+alt+t"});
  EXPECT_EQ(triggers_, 3);
}

TEST_F(GlobalHotkeyTest, FiresWithNumLockOrCapsLockOn) {
  registerKey();
  struct Case {
    const char* lock;
    std::uint16_t mask;
  };
  for (const Case& lock : {Case{"Num_Lock", XCB_MOD_MASK_2}, Case{"Caps_Lock", XCB_MOD_MASK_LOCK}}) {
    SCOPED_TRACE(lock.lock);
    const int before = triggers_;
    press({lock.lock, "ctrl+alt+t"});
    ASSERT_TRUE(marker_->state & lock.mask) << "the lock did not switch on";
    EXPECT_EQ(triggers_, before + 1);
  }
  // Both locks on at once.
  ASSERT_EQ(marker_->state & (XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK), XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK);
  press({"ctrl+alt+t"});
  EXPECT_EQ(triggers_, 3);
}

TEST_F(GlobalHotkeyTest, OtherCombinationsWithTDoNotFire) {
  registerKey();
  press({"ctrl+t", "ctrl+shift+alt+t", "alt+t", "super+alt+t", "t", "super+ctrl+alt+t", "ctrl+alt+y"});
  EXPECT_EQ(triggers_, 0);
}

TEST_F(GlobalHotkeyTest, NothingFiresAfterUnregister) {
  registerKey();
  GlobalHotkey::shared().unregister();
  EXPECT_FALSE(GlobalHotkey::shared().isRegistered());
  press({"ctrl+alt+t"});
  EXPECT_EQ(triggers_, 0);
  GlobalHotkey::shared().unregister();  // a second time is harmless

  // Registering again works: the first registration left nothing behind.
  registerKey();
  press({"ctrl+alt+t"});
  EXPECT_EQ(triggers_, 1);
}

TEST_F(GlobalHotkeyTest, PressWithoutCallbackDoesNothingAndCallbackIsReadAtPressTime) {
  GlobalHotkey::shared().onTrigger = nullptr;
  registerKey();
  press({"ctrl+alt+t"});
  EXPECT_EQ(triggers_, 0);
  GlobalHotkey::shared().onTrigger = [this] { ++triggers_; };
  press({"ctrl+alt+t"});
  EXPECT_EQ(triggers_, 1);
}

std::vector<QString> warnings;
void recordWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtDebugMsg && type != QtInfoMsg) warnings.push_back(text);
}

TEST_F(GlobalHotkeyTest, CombinationHeldByAnotherClientDoesNothingButOneLogLine) {
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  const xcb_keycode_t t = keycodeOf(other, XK_t);
  for (int locks : {0, XCB_MOD_MASK_LOCK + 0, XCB_MOD_MASK_2 + 0, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}) {
    ASSERT_TRUE(grabKey(other, t, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | locks));
  }

  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler(recordWarnings);
  {
    LogLines log;
    registerKey(&log);
    EXPECT_FALSE(GlobalHotkey::shared().isRegistered());
    press({"ctrl+alt+t"});
    EXPECT_EQ(log.lines, QStringList{QStringLiteral("trevlo: Ctrl+Alt+T занята другой программой, горячая клавиша не работает")});
  }
  qInstallMessageHandler(previous);
  EXPECT_EQ(triggers_, 0);
  EXPECT_TRUE(warnings.empty()) << warnings.front().toStdString();

  // Once the other client lets go, a new registration gets the keys.
  xcb_disconnect(other);
  registerKey();
  EXPECT_TRUE(GlobalHotkey::shared().isRegistered());
  press({"ctrl+alt+t"});
  EXPECT_EQ(triggers_, 1);
}

// An X11 client inside a Wayland session (XWayland) gets its grab, but the compositor passes keys
// only while one of its windows has focus: one log line says so and points to the command line.
TEST_F(GlobalHotkeyTest, GrabInsideAWaylandSessionSaysTheKeyIsNotGlobal) {
  qunsetenv("XDG_SESSION_TYPE");
  for (const bool wayland : {false, true}) {
    SCOPED_TRACE(wayland ? "inside a Wayland session" : "an X11 session");
    if (wayland) qputenv("WAYLAND_DISPLAY", "wayland-0");
    LogLines log;
    registerKey(&log);
    EXPECT_TRUE(GlobalHotkey::shared().isRegistered());
    const QStringList expected =
        wayland ? QStringList{QStringLiteral("trevlo: Ctrl+Alt+T works only while a Trevlo window has focus (X11 inside "
                                             "a Wayland session); bind `Trevlo --toggle` to a key in the desktop's "
                                             "keyboard settings")}
                : QStringList{};
    EXPECT_EQ(log.lines, expected);
    GlobalHotkey::shared().unregister();
  }
  qunsetenv("WAYLAND_DISPLAY");
}

}  // namespace
