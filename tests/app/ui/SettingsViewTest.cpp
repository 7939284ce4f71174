/*
 * Drives the settings window on the offscreen platform and checks its layout, its texts and its
 * two-way binding with AppState. Each fixture test opens the window through openSettings over the
 * state of a TempState. The usual pattern is: write the state's observable fields, call settle so
 * the view's queued refresh runs, then inspect child widgets found by object name. Clicks and keys
 * go through QTest. Writes back to the state are counted through subscribeChanges, with the
 * subscription held in a Cancellable for the test. Time-dependent decisions go through evaluate
 * with an explicit now, paired with a view clock the test sets.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QSystemTrayIcon>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "HelperController.h"
#include "L10n.h"
#include "MuteDecision.h"
#include "SettingsView.h"
#include "StatusItem.h"
#include "TempState.h"
#include "UiSeams.h"

namespace {

// The id is the name, a fixed separator part and qHash(name) % 9000, so within one run the same
// name always gives the same id and a row can be found again by id.
HIDDeviceInfo device(const QString& name, bool connected) {
  return {name + QStringLiteral("#1133:") + QString::number(qHash(name) % 9000), name, connected};
}

// Only direct children named deviceRow of the scroll area's content widget count as rows, in child
// order rather than on-screen order.
QList<QWidget*> rowsOf(const SettingsView& view) {
  return view.findChild<QScrollArea*>(QStringLiteral("deviceList"))
      ->widget()
      ->findChildren<QWidget*>(QStringLiteral("deviceRow"), Qt::FindDirectChildrenOnly);
}

QCheckBox* boxOf(QWidget* row) { return row->findChild<QCheckBox*>(); }
// Null when the row has no disconnected remark, which tells connected rows from disconnected ones.
QLabel* remarkOf(QWidget* row) { return row->findChild<QLabel*>(QStringLiteral("disconnectedRemark")); }

// The colour in the middle of a dot.
QColor dotColour(const QPixmap& pixmap) {
  // Reads the centre pixel, for example (4, 4) of an 8x8 pixmap.
  const QImage image = pixmap.toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}
// isGreen wants an opaque, strongly green pixel. isFaintGrey wants a grey pixel (red equals green)
// with alpha between 91 and 114, so a fully opaque grey does not pass.
bool isGreen(const QColor& c) { return c.green() > 150 && c.red() < 100 && c.alpha() == 255; }
bool isFaintGrey(const QColor& c) { return c.red() == c.green() && c.alpha() > 90 && c.alpha() < 115; }

// Whether the tray icon shown is crossed out: the crossing line passes through (6.5, 6.5) of the
// icon (y upwards), where nothing else is drawn.
struct StatusItemProbe {
  // Renders the tray icon at 18x18 and scale 1.
  static bool crossedOut(const StatusItem& item) {
    const QImage icon = item.statusItem()->icon().pixmap(QSize(18, 18), 1.0).toImage();
    // Pixel row 18 - 7 = 11 from the top is the row holding y 6.5 measured upwards. An alpha above
    // 100 there means the crossing line was drawn.
    return qAlpha(icon.pixel(6, 18 - 7)) > 100;
  }
};

// Lets the view catch up with the state: it refreshes on the next turn of the event loop.
void settle() { QCoreApplication::processEvents(); }

class SettingsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openSettings(window, state());
    // SetUp stops the test if the window is never exposed, so geometry and visibility checks only
    // run on a laid-out window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  // openSettings fills window through the unique_ptr it is given; view() reaches the SettingsView
  // inside it.
  AppState& state() { return *temp.state; }
  SettingsView& view() { return *window->view(); }
  template <class T>
  T* find(const char* name) {
    return view().findChild<T*>(QString::fromLatin1(name));
  }

  TempState temp;
  std::unique_ptr<SettingsWindow> window;
};

}  // namespace

// The window is 440x480 with equal minimum and maximum. Its flags give a title, close and
// minimise, but no maximise.
TEST_F(SettingsViewTest, WindowIsTitledFixedAndReusedWhereItWas) {
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Trevlo"));
  EXPECT_EQ(window->size(), QSize(440, 480));
  EXPECT_EQ(window->minimumSize(), window->maximumSize());  // not resizable
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(view().width(), 440);

  // Closing only hides the window. Opening again with the same unique_ptr must show the same
  // object at the position it was moved to.
  SettingsWindow* first = window.get();
  window->move(37, 53);
  const QPoint placed = window->pos();
  EXPECT_TRUE(window->close());
  settle();
  EXPECT_TRUE(window->isHidden());

  openSettings(window, state());
  EXPECT_EQ(window.get(), first);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->pos(), placed);
}

TEST_F(SettingsViewTest, ElementsInOrderWithTheirTexts) {
  EXPECT_EQ(find<QLabel>("title")->text(), L10n::s("settings.title"));
  EXPECT_EQ(find<QCheckBox>("enableSwitch")->text(), L10n::s("block"));
  EXPECT_EQ(find<QLabel>("modeLabel")->text(), L10n::s("settings.mode"));
  EXPECT_EQ(find<QRadioButton>("modeAlways")->text(), L10n::s("mode.always"));
  EXPECT_EQ(find<QRadioButton>("modeOnDevice")->text(), L10n::s("mode.onDevice"));
  EXPECT_EQ(find<QLabel>("chooseMouse")->text(), L10n::s("settings.chooseMouse"));
  EXPECT_EQ(find<QLabel>("hint")->text(), L10n::s("settings.hint"));
  EXPECT_EQ(find<QLabel>("developedBy")->text(), L10n::s("settings.developedBy"));
  EXPECT_TRUE(find<QLabel>("supportLink")->text().contains(L10n::supportEmail()));

  // Top to bottom in the stack, 14 apart, inside 20 of padding.
  const char* order[] = {"title", "enableSwitch", "modeAlways", "modeOnDevice", "chooseMouse",
                         "hint",  "noDevices",    "statusText", "developedBy"};
  // Each element must start below the previous one's bottom and stay within x 20 to 420 of the
  // 440-wide view, which is 20 of padding on each side.
  int lastBottom = -1;
  for (const char* name : order) {
    const QWidget* w = view().findChild<QWidget*>(QString::fromLatin1(name));
    const QRect r(w->mapTo(&view(), QPoint(0, 0)), w->size());
    EXPECT_GT(r.top(), lastBottom) << name;
    EXPECT_GE(r.left(), 20) << name;
    EXPECT_LE(r.right(), 420) << name;
    lastBottom = r.bottom();
  }
  EXPECT_EQ(find<QLabel>("title")->geometry().top(), 20);
  // QRect::bottom() is top + height - 1, hence the extra - 1: a gap of 14 means 14 empty pixel
  // rows between title and switch.
  EXPECT_EQ(find<QCheckBox>("enableSwitch")->geometry().top() - find<QLabel>("title")->geometry().bottom() - 1, 14);
  // The hint wraps within the stack's width and shows all of its lines.
  QLabel* hint = find<QLabel>("hint");
  // heightForWidth gives the height the wrapped text needs at this width; being at least that tall
  // means no line is cut off.
  EXPECT_LE(hint->width(), 400);
  EXPECT_GE(hint->height(), hint->heightForWidth(hint->width()));
}

TEST_F(SettingsViewTest, EmptyListShowsTheCentredTextAndNoScrollArea) {
  QLabel* empty = find<QLabel>("noDevices");
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->text(), L10n::s("settings.noDevices"));
  EXPECT_TRUE(empty->alignment() & Qt::AlignHCenter);
  // 400 is 440 minus 20 of padding on each side, so the text is centred over the whole stack
  // width.
  EXPECT_EQ(empty->width(), 400);
  // 16 of padding above and below, within the stack's spacing of 14.
  QLabel* hint = find<QLabel>("hint");
  const QRect emptyRect(empty->mapTo(&view(), QPoint(0, 0)), empty->size());
  // 14 of stack spacing plus the label's own 16 of padding, with the same - 1 for the inclusive
  // bottom().
  EXPECT_EQ(emptyRect.top() - hint->geometry().bottom() - 1, 14 + 16);
  const QRect statusRect(find<QLabel>("statusText")->mapTo(&view(), QPoint(0, 0)), QSize(1, 1));
  // 16 of padding under the label, then the stack spacing on each side of the divider: 16 + 14 +
  // 14 = 44 at least.
  EXPECT_GE(statusRect.top() - emptyRect.bottom() - 1, 16 + 14 + 14);  // the divider lies between
  // With no devices the scroll area is hidden and the centred text stands in its place.
  EXPECT_FALSE(find<QScrollArea>("deviceList")->isVisible());
}

TEST_F(SettingsViewTest, RowsShowDotNameRemarkAndSelection) {
  // The selection holds one listed device and one id that never appears in the list; that id must
  // not produce a row, so exactly two rows are expected.
  state().selectedIDs = {device("Zeta Mouse", false).id, QStringLiteral("Never Seen#1:2")};
  state().devices = {device("Alpha Mouse", true), device("Zeta Mouse", false)};
  settle();

  EXPECT_FALSE(find<QLabel>("noDevices")->isVisible());
  EXPECT_TRUE(find<QScrollArea>("deviceList")->isVisible());
  const QList<QWidget*> rows = rowsOf(view());
  ASSERT_EQ(rows.size(), 2);
  // In the order of the list, identified by device key.
  std::vector<QWidget*> ordered(rows.begin(), rows.end());
  // Sorting by y checks the on-screen order rather than the order in which the rows happen to be
  // children.
  std::sort(ordered.begin(), ordered.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  QWidget* alpha = ordered[0];
  QWidget* zeta = ordered[1];
  EXPECT_EQ(alpha->property("deviceID").toString(), device("Alpha Mouse", true).id);
  EXPECT_EQ(boxOf(alpha)->text(), QStringLiteral("Alpha Mouse"));
  EXPECT_EQ(boxOf(zeta)->text(), QStringLiteral("Zeta Mouse"));
  // Rows are 6 apart, and the first starts 4 below the top of the list's content.
  EXPECT_EQ(zeta->y() - alpha->geometry().bottom() - 1, 6);
  EXPECT_EQ(alpha->y(), 4);

  // The dot is the check box's icon, read at 8x8: green when connected, faint grey when not.
  EXPECT_TRUE(isGreen(dotColour(boxOf(alpha)->icon().pixmap(QSize(8, 8), 1.0))));
  EXPECT_TRUE(isFaintGrey(dotColour(boxOf(zeta)->icon().pixmap(QSize(8, 8), 1.0))));
  EXPECT_EQ(remarkOf(alpha), nullptr);
  ASSERT_NE(remarkOf(zeta), nullptr);
  EXPECT_EQ(remarkOf(zeta)->text(), L10n::s("device.disconnected"));
  // The remark stands at the right end of its row, the name at the left.
  EXPECT_EQ(remarkOf(zeta)->geometry().right(), zeta->width() - 1);
  // Together with the line above, the name ends left of where the remark begins, so the two never
  // overlap.
  EXPECT_LT(boxOf(zeta)->geometry().right(), remarkOf(zeta)->geometry().left());

  // A selected device that is disconnected keeps its check mark.
  EXPECT_FALSE(boxOf(alpha)->isChecked());
  EXPECT_TRUE(boxOf(zeta)->isChecked());
}

TEST_F(SettingsViewTest, RowCheckBoxesInsertAndRemoveOneKeyEach) {
  const QString ghost = QStringLiteral("Never Seen#1:2");
  const HIDDeviceInfo a = device("Alpha Mouse", true);
  const HIDDeviceInfo b = device("Beta Mouse", true);
  state().selectedIDs = {b.id, ghost};
  state().devices = {a, b};
  settle();
  auto rowFor = [&](const QString& id) {
    for (QWidget* row : rowsOf(view()))
      if (row->property("deviceID").toString() == id) return row;
    return static_cast<QWidget*>(nullptr);
  };

  // Each click must cause exactly one write, adding or removing only that row's id. The unlisted
  // id stays selected throughout.
  int writes = 0;
  Cancellable counting = state().selectedIDs.subscribeChanges([&](const QSet<QString>&) { ++writes; });
  // Checking a into {b, ghost} gives {a, b, ghost}; unchecking b afterwards gives {a, ghost}.
  QTest::mouseClick(boxOf(rowFor(a.id)), Qt::LeftButton);
  EXPECT_EQ(state().selectedIDs.get(), (QSet<QString>{a.id, b.id, ghost}));
  // The view refreshes from the state between clicks, and rows are looked up again by id after
  // each settle rather than reused.
  settle();
  QTest::mouseClick(boxOf(rowFor(b.id)), Qt::LeftButton);
  EXPECT_EQ(state().selectedIDs.get(), (QSet<QString>{a.id, ghost}));
  EXPECT_EQ(writes, 2);
  settle();
  EXPECT_TRUE(boxOf(rowFor(a.id))->isChecked());
  EXPECT_FALSE(boxOf(rowFor(b.id))->isChecked());
}

TEST_F(SettingsViewTest, ListAreaIsAtMost200TallAndScrollsBeyond) {
  QList<HIDDeviceInfo> few = {device("One", true), device("Two", false)};
  state().devices = few;
  settle();
  auto* area = find<QScrollArea>("deviceList");
  // With two rows the area stays below 200, and a scroll-bar maximum of 0 means there is nothing
  // to scroll.
  EXPECT_LT(area->height(), 200);
  EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);

  QList<HIDDeviceInfo> many;
  // Thirty rows named Mouse 00 to Mouse 29, the first ten connected; arg with width 2 and fill '0'
  // pads the number.
  for (int i = 0; i < 30; ++i) many << device(QStringLiteral("Mouse %1").arg(i, 2, 10, QLatin1Char('0')), i < 10);
  state().devices = many;
  settle();
  // Past the row count that fits, the area stops at 200 and its scroll bar gets a positive range.
  EXPECT_EQ(area->height(), 200);
  EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(area->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  EXPECT_EQ(rowsOf(view()).size(), 30);
  // The window still shows everything: it is never shorter than its content.
  EXPECT_GE(window->height(), view().sizeHint().height());
}

TEST_F(SettingsViewTest, SwitchAndModeWriteTheState) {
  auto* sw = find<QCheckBox>("enableSwitch");
  // A fresh state starts enabled and in on-device mode.
  EXPECT_TRUE(sw->isChecked());
  QTest::mouseClick(sw, Qt::LeftButton);
  // The state is read straight after the click, before settle; the switch is checked only after
  // the view has refreshed from the state.
  EXPECT_FALSE(state().isEnabled.get());
  settle();
  EXPECT_FALSE(sw->isChecked());

  auto* always = find<QRadioButton>("modeAlways");
  auto* onDevice = find<QRadioButton>("modeOnDevice");
  EXPECT_TRUE(onDevice->isChecked());
  QTest::mouseClick(always, Qt::LeftButton);
  EXPECT_EQ(state().mode.get(), AppState::BlockMode::always);

  // Choosing the mode already set still writes it (and so stores it and decides again).
  int writes = 0;
  Cancellable counting = state().mode.subscribeChanges([&](AppState::BlockMode) { ++writes; });
  // settle runs after subscribing, so a count of 1 also shows that the view's own refresh writes
  // nothing back.
  settle();
  QTest::mouseClick(always, Qt::LeftButton);
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(always->isChecked());
}

TEST_F(SettingsViewTest, FollowsEveryChangeOfTheStateWhileOpen) {
  auto* sw = find<QCheckBox>("enableSwitch");
  auto* statusText = find<QLabel>("statusText");
  auto* statusDot = find<QLabel>("statusDot");
  // Initially nothing is muted: the status text says active, and the dot is faint grey.
  EXPECT_EQ(statusText->text(), L10n::s("status.active"));
  EXPECT_TRUE(isFaintGrey(dotColour(statusDot->pixmap())));

  // The switch from the menu or the hot key, the mode and the decision.
  state().isEnabled = false;
  state().mode = AppState::BlockMode::always;
  settle();
  // Writes made elsewhere, with no click in the window, must still move the switch and the radio
  // buttons.
  EXPECT_FALSE(sw->isChecked());
  EXPECT_TRUE(find<QRadioButton>("modeAlways")->isChecked());

  // Enabled and blocking together give the muted text and a green dot.
  state().isEnabled = true;
  state().blocking = true;
  settle();
  EXPECT_TRUE(sw->isChecked());
  EXPECT_EQ(statusText->text(), L10n::s("status.blocked"));
  EXPECT_TRUE(isGreen(dotColour(statusDot->pixmap())));

  // Devices come, go away and come back.
  const HIDDeviceInfo m = device("Mouse", true);
  // The same device is shown connected, then disconnected, then removed. The row count stays at 1
  // until the list is empty, and only the remark comes and goes.
  state().devices = {m};
  settle();
  ASSERT_EQ(rowsOf(view()).size(), 1);
  EXPECT_EQ(remarkOf(rowsOf(view())[0]), nullptr);
  state().devices = {HIDDeviceInfo{m.id, m.name, false}};
  settle();
  ASSERT_EQ(rowsOf(view()).size(), 1);
  EXPECT_NE(remarkOf(rowsOf(view())[0]), nullptr);
  state().devices = {};
  settle();
  EXPECT_TRUE(find<QLabel>("noDevices")->isVisible());

  // Hidden windows keep up too, and show the current state when opened again.
  window->close();
  // The state changes while the window is hidden.
  state().blocking = false;
  settle();
  openSettings(window, state());
  // statusText is still the label fetched before closing, so reopening reuses the widgets, and
  // they already show blocking as false.
  EXPECT_EQ(statusText->text(), L10n::s("status.active"));
}

// While the driver does not run, muting has no effect: the status line says so instead of "muted",
// in every language, and the dot is not green.
TEST_F(SettingsViewTest, StatusLineSaysWhenTheDriverIsNotRunning) {
  bool running = false;
  // The lambda reads running by reference, so flipping the local later changes the answer without
  // installing a new check.
  view().driverRunning = [&running] { return running; };
  auto* statusText = find<QLabel>("statusText");
  auto* statusDot = find<QLabel>("statusDot");
  state().blocking = true;
  settle();
  EXPECT_EQ(statusText->text(), L10n::s("status.driverNotRunning"));
  EXPECT_FALSE(isGreen(dotColour(statusDot->pixmap())));
  using L10n::Lang;
  // In every language the text must be a real translation rather than the key echoed back, must
  // differ from the muted text, and outside English must differ from the English text.
  for (Lang lang : {Lang::en, Lang::ru, Lang::uk, Lang::fr, Lang::de, Lang::es}) {
    const QString text = L10n::s("status.driverNotRunning", lang);
    EXPECT_NE(text, QStringLiteral("status.driverNotRunning"));
    EXPECT_NE(text, L10n::s("status.blocked", lang));
    EXPECT_TRUE(lang == Lang::en || text != L10n::s("status.driverNotRunning", Lang::en)) << L10n::rawValue(lang).toStdString();
  }

  // Nothing muted: "active" holds whether the driver runs or not.
  state().blocking = false;
  settle();
  EXPECT_EQ(statusText->text(), L10n::s("status.active"));

  // Once the driver runs, blocking shows the muted text and a green dot again.
  running = true;
  state().blocking = true;
  settle();
  EXPECT_EQ(statusText->text(), L10n::s("status.blocked"));
  EXPECT_TRUE(isGreen(dotColour(statusDot->pixmap())));
}

// The usual first run: the flag file cannot be written yet. The status line and the tooltip show
// that muting could not be switched and why, never "muted"; a later successful write shows the
// state again.
TEST(SettingsViewFlagFailure, StatusLineAndTrayShowTheWriteThatFailedNotTheDecision) {
  TempState t;
  AppState& state = *t.state;
  state.mode = AppState::BlockMode::always;  // the decision is "on"
  const QString flagDir = t.dir.filePath(QStringLiteral("trevlo"));
  HelperController writer(flagDir + QStringLiteral("/state"));  // its directory does not exist yet
  // An empty string stands for no failure. The same function feeds both the tray item and the
  // window, so both show the same message.
  auto failure = [&writer] { return writer.failure().value_or(QString()); };
  StatusMenuActions actions;
  actions.flagFailure = failure;
  StatusItem item(state, actions);
  // The tray item is set up before any refreshUI call, and its tooltip and icon are read from
  // statusItem() below.
  item.setupStatusItem();
  std::unique_ptr<SettingsWindow> window;
  openSettings(window, state, failure);
  auto* statusText = window->view()->findChild<QLabel*>(QStringLiteral("statusText"));
  auto* statusDot = window->view()->findChild<QLabel*>(QStringLiteral("statusDot"));

  // The first write fails because the flag file's directory does not exist yet; the callback
  // refreshes the tray afterwards.
  evaluate(state, writer, [&] { item.refreshUI(); });
  settle();
  // The outer "%1" takes the status.writeFailed text, and the second arg then fills the
  // placeholder left in that text with the system message for ENOENT.
  const QString expected = QStringLiteral("%1").arg(L10n::s("status.writeFailed")).arg(QString::fromLocal8Bit(strerror(ENOENT)));
  // The decision itself is still to mute; only what is shown must report the failed write.
  EXPECT_TRUE(state.blocking.get());
  EXPECT_EQ(statusText->text(), expected);
  EXPECT_FALSE(isGreen(dotColour(statusDot->pixmap())));
  // The tooltip is the fixed name, a dash and the same message as the status line.
  EXPECT_EQ(item.statusItem()->toolTip(), QStringLiteral("Trevlo — ") + expected);
  EXPECT_FALSE(StatusItemProbe::crossedOut(item)) << "nothing is muted";

  // Creating the directory lets the next write succeed, after which the status, dot, tooltip and
  // crossed-out icon all show muting.
  ASSERT_TRUE(QDir().mkdir(flagDir));
  evaluate(state, writer, [&] { item.refreshUI(); });
  settle();
  EXPECT_EQ(statusText->text(), L10n::s("status.blocked"));
  EXPECT_TRUE(isGreen(dotColour(statusDot->pixmap())));
  EXPECT_EQ(item.statusItem()->toolTip(), QStringLiteral("Trevlo — ") + L10n::s("status.blocked"));
  EXPECT_TRUE(StatusItemProbe::crossedOut(item));
}

// Names come from the devices: shown as they are, "&" included, and a long one elided so the
// "disconnected" remark stays in view.
TEST_F(SettingsViewTest, DeviceNamesAreShownLiterallyAndElidedBeforeTheRemark) {
  const QString ampersand = QStringLiteral("AT&T Mouse");
  // 33 characters plus 80 x's make a name far wider than a row.
  const QString longName = QStringLiteral("Very Long Wireless Receiver Name ") + QString(80, u'x');
  state().devices = {device(ampersand, true), device(longName, false)};
  settle();
  const QList<QWidget*> rows = rowsOf(view());
  ASSERT_EQ(rows.size(), 2);

  QCheckBox* box = boxOf(rows[0]);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
  ASSERT_NE(accessible, nullptr);
  // A check box would normally read & as a mnemonic marker. The accessible name must equal the raw
  // name and no accelerator may come from the text, so the & is shown literally.
  EXPECT_EQ(accessible->text(QAccessible::Name), ampersand) << "what the row shows";
  EXPECT_TRUE(QKeySequence::mnemonic(box->text()).isEmpty()) << "no keyboard accelerator";

  QWidget* row = rows[1];
  QLabel* remark = remarkOf(row);
  ASSERT_NE(remark, nullptr);
  EXPECT_TRUE(remark->isVisible());
  // Once the list's layout has settled (the scroll bar may show for a moment), the remark's right
  // edge lies inside the list's visible area.
  auto* list = view().findChild<QScrollArea*>(QStringLiteral("deviceList"));
  auto remarkInView = [&] {
    // The point checked is the remark's rightmost pixel column, mapped into the viewport's
    // coordinates.
    const QPoint right = remark->mapTo(list->viewport(), QPoint(remark->width() - 1, 0));
    return list->viewport()->rect().contains(right);
  };
  EXPECT_TRUE(QTest::qWaitFor(remarkInView, 5000)) << "the remark is cut off";
  // The box gets less width than its size hint asks for, and the full name, HTML-escaped, is still
  // in its tooltip.
  EXPECT_LT(boxOf(row)->width(), boxOf(row)->sizeHint().width()) << "the name is not elided";
  EXPECT_TRUE(boxOf(row)->toolTip().contains(longName.toHtmlEscaped()));
}

TEST_F(SettingsViewTest, EscapeAndCtrlWCloseTheWindowAndCtrlQQuits) {
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    SCOPED_TRACE(key.toString().toStdString());
    openSettings(window, state());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Each key goes to a freshly opened, active window, and both keys must hide it.
    QTest::keySequence(window.get(), key);
    EXPECT_TRUE(window->isHidden());
  }

  openSettings(window, state());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  bool aboutToQuit = false;
  // The connection and both timers are tied to guard, so they are dropped when the test returns
  // and cannot fire during later tests.
  QObject guard;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &guard, [&] { aboutToQuit = true; });
  // Ctrl+Q is sent from a zero-delay timer so it arrives only after exec below has started the
  // event loop. A working quit makes exec return 0 and emits aboutToQuit.
  QTimer::singleShot(0, &guard, [&] { QTest::keySequence(window.get(), QKeySequence(Qt::CTRL | Qt::Key_Q)); });
  // If Ctrl+Q does nothing, this exits with 1 after 5000 ms, so the test fails instead of hanging.
  QTimer::singleShot(5000, &guard, [] { QCoreApplication::exit(1); });  // a quit that does not work
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(aboutToQuit);
}

TEST_F(SettingsViewTest, SupportLinkOpensTheMailAddress) {
  QList<QUrl> opened;
  UiSeams::setUrlOpener([&](const QUrl& url) {
    opened << url;
    return true;
  });
  auto* link = find<QLabel>("supportLink");
  QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());
  // Reset right after the click so the lambda capturing opened does not outlive it.
  UiSeams::setUrlOpener({});
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0], QUrl(QStringLiteral("mailto:") + L10n::supportEmail()));
  EXPECT_EQ(opened[0].scheme(), QStringLiteral("mailto"));
}

namespace {

// Null when the row shows no in-use or idle remark.
QLabel* useRemarkOf(QWidget* row) { return row->findChild<QLabel*>(QStringLiteral("useRemark")); }

// Null when no row carries that id in its deviceID property.
QWidget* rowFor(const SettingsView& view, const QString& id) {
  for (QWidget* row : rowsOf(view))
    if (row->property("deviceID").toString() == id) return row;
  return nullptr;
}

}  // namespace

TEST_F(SettingsViewTest, InUseChoiceAndItsMinutesWriteTheState) {
  auto* choice = find<QCheckBox>("inUseChoice");
  auto* minutes = find<QSpinBox>("inUseMinutes");
  auto* unavailable = find<QLabel>("activityUnavailable");
  EXPECT_EQ(choice->text(), L10n::s("settings.onlyWhileInUse"));
  // Defaults: the choice is off and the minutes box disabled, with range 1 to 60 and value 10; the
  // notice about unavailable activity is hidden.
  EXPECT_FALSE(choice->isChecked());
  EXPECT_FALSE(minutes->isEnabled());
  EXPECT_EQ(minutes->minimum(), 1);
  EXPECT_EQ(minutes->maximum(), 60);
  EXPECT_EQ(minutes->value(), 10);
  EXPECT_TRUE(unavailable->isHidden());
  // Under the device area, above the mute state; the sentence around the number is the text's.
  const QRect choiceRect(choice->mapTo(&view(), QPoint(0, 0)), choice->size());
  const QRect minutesRect(minutes->mapTo(&view(), QPoint(0, 0)), minutes->size());
  EXPECT_GT(choiceRect.top(), find<QLabel>("noDevices")->mapTo(&view(), QPoint(0, 0)).y());
  EXPECT_GT(minutesRect.top(), choiceRect.bottom());
  EXPECT_LT(minutesRect.bottom(), find<QLabel>("statusText")->mapTo(&view(), QPoint(0, 0)).y());
  // The text around the spin box is settings.inUseMinutes split at its %1. Joining the two labels
  // with " %1 " must give it back exactly, spaces included.
  EXPECT_EQ(find<QLabel>("inUseBefore")->text() + " %1 " + find<QLabel>("inUseAfter")->text(),
            L10n::s("settings.inUseMinutes"));

  QTest::mouseClick(choice, Qt::LeftButton);
  EXPECT_TRUE(state().onlyWhileInUse.get());
  settle();
  EXPECT_TRUE(choice->isChecked());
  EXPECT_TRUE(minutes->isEnabled());
  // Nothing reports when the mouse is used: the window says that it counts while connected.
  EXPECT_FALSE(unavailable->isHidden());
  // An activity whose first field is true, even with no times for any device, hides the notice.
  state().activity = DeviceActivity{true, {}};
  settle();
  EXPECT_TRUE(unavailable->isHidden());

  int writes = 0;
  Cancellable counting = state().inUseMinutes.subscribeChanges([&](double) { ++writes; });
  // One Up key steps from 10 to 11 minutes and writes once.
  minutes->setFocus();
  QTest::keyClick(minutes, Qt::Key_Up);
  EXPECT_DOUBLE_EQ(state().inUseMinutes.get(), 11.0);
  EXPECT_EQ(writes, 1);
  // A fraction from the settings file shows as the box's nearest minute and is not written back.
  state().inUseMinutes = 0.25;
  settle();
  // 0.25 is below the box's minimum, so the box shows 1. The second write is the test's own
  // assignment, not a write back from the view.
  EXPECT_EQ(minutes->value(), 1);
  EXPECT_DOUBLE_EQ(state().inUseMinutes.get(), 0.25);
  EXPECT_EQ(writes, 2);
}

TEST_F(SettingsViewTest, RowsAndStatusLineSayWhetherTheMouseCountsNow) {
  // kNow is in milliseconds; the activity times below are in seconds, hence kNow / 1000.
  constexpr qint64 kNow = 1'700'000'000'000;
  view().clock = [] { return kNow; };
  QTemporaryDir dir;
  HelperController writer(dir.filePath("state"));
  const HIDDeviceInfo used = device("Used Mouse", true);
  const HIDDeviceInfo resting = device("Resting Mouse", true);
  const HIDDeviceInfo gone = device("Gone Mouse", false);
  state().devices = {used, resting, gone};
  state().onlyWhileInUse = true;
  state().inUseMinutes = 5;
  // used was last active 30 s ago and resting 7 min 10 s ago. With a 5-minute limit, only used
  // counts as in use.
  state().activity = DeviceActivity{true, {{used.id, kNow / 1000 - 30}, {resting.id, kNow / 1000 - 7 * 60 - 10}}};
  auto decide = [&](QSet<QString> selected) {
    state().selectedIDs = std::move(selected);
    // evaluate is given the same kNow as the view's clock, so the decision and the shown idle
    // minutes agree.
    evaluate(state(), writer, {}, 2.0, kNow);
    settle();
    return find<QLabel>("statusText")->text();
  };

  EXPECT_EQ(decide({used.id}), L10n::s("status.mutedInUse"));
  QWidget* usedRow = rowFor(view(), used.id);
  QWidget* restingRow = rowFor(view(), resting.id);
  QWidget* goneRow = rowFor(view(), gone.id);
  ASSERT_TRUE(usedRow && restingRow && goneRow);
  EXPECT_EQ(useRemarkOf(usedRow)->text(), L10n::s("device.inUse"));
  EXPECT_TRUE(isGreen(dotColour(boxOf(usedRow)->icon().pixmap(QSize(8, 8), 1.0))));
  // 430 s idle shows as 7 whole minutes.
  EXPECT_EQ(useRemarkOf(restingRow)->text(), L10n::s("device.idleFor").arg(7));
  EXPECT_TRUE(isFaintGrey(dotColour(boxOf(restingRow)->icon().pixmap(QSize(8, 8), 1.0))));
  EXPECT_EQ(remarkOf(goneRow)->text(), L10n::s("device.disconnected"));

  // A selected device that is connected but idle leaves the trackpad active, and so does a
  // selected device that is disconnected.
  EXPECT_EQ(decide({resting.id}), L10n::s("status.activeIdle"));
  EXPECT_EQ(decide({gone.id}), L10n::s("status.activeNotConnected"));

  // Nothing reports use: connected counts, no row claims to be idle.
  state().activity = DeviceActivity{};
  // Without use reports, the idle resting mouse counts as connected, so the trackpad is muted.
  EXPECT_EQ(decide({resting.id}), L10n::s("status.mutedConnected"));
  restingRow = rowFor(view(), resting.id);
  EXPECT_EQ(useRemarkOf(restingRow), nullptr);
  EXPECT_TRUE(isGreen(dotColour(boxOf(restingRow)->icon().pixmap(QSize(8, 8), 1.0))));

  // The choice off: the line and the rows as before it existed.
  state().onlyWhileInUse = false;
  // With the choice off, the same device mutes as before and its row shows no use remark.
  state().activity = DeviceActivity{true, {}};
  EXPECT_EQ(decide({resting.id}), L10n::s("status.blocked"));
  EXPECT_EQ(useRemarkOf(rowFor(view(), resting.id)), nullptr);
}

TEST_F(SettingsViewTest, IdleMinutesMoveOnByThemselvesWhileShown) {
  // The clock runs at the real pace from 150 ms before the mouse's third idle minute begins.
  constexpr qint64 kLastInput = 1'700'000'000;
  QElapsedTimer elapsed;
  elapsed.start();
  // The clock starts 150 ms before the last input plus 180 s, an idle time of 2 min 59.85 s, so
  // the remark first reads 2 minutes.
  view().clock = [&] { return (kLastInput + 3 * 60) * 1000 - 150 + elapsed.elapsed(); };
  QTemporaryDir dir;
  HelperController writer(dir.filePath("state"));
  const HIDDeviceInfo resting = device("Resting Mouse", true);
  state().devices = {resting};
  state().onlyWhileInUse = true;
  state().inUseMinutes = 1;
  state().activity = DeviceActivity{true, {{resting.id, kLastInput}}};
  // The decision is made once with the view's own clock; nothing writes the state afterwards.
  evaluate(state(), writer, {}, 2.0, view().clock());
  settle();
  ASSERT_EQ(useRemarkOf(rowFor(view(), resting.id))->text(), L10n::s("device.idleFor").arg(2));
  // Within 5000 ms the remark must reach 3 minutes with no state change, so the view has to
  // refresh the idle minutes by itself.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        QLabel* remark = useRemarkOf(rowFor(view(), resting.id));
        return remark && remark->text() == L10n::s("device.idleFor").arg(3);
      },
      5000));
}
