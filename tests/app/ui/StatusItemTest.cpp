#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include "L10n.h"
#include "StatusItem.h"
#include "TempState.h"

namespace {

// Alpha of the pixel that covers the icon point (x, y), y counted upwards from the bottom edge.
int alphaAt(const QImage& image, qreal x, qreal y) {
  const qreal ratio = image.devicePixelRatio();
  const int px = static_cast<int>(x * ratio);
  const int py = static_cast<int>((StatusItem::kIconSize - y) * ratio);
  return qAlpha(image.pixel(px, py));
}

// The crossing line passes through (6.5, 6.5), where nothing else is drawn.
bool crossedOut(const QImage& image) { return alphaAt(image, 6.5, 6.5) > 100; }

QImage shownIcon(const StatusItem& item) {
  return item.statusItem()->icon().pixmap(QSize(StatusItem::kIconSize, StatusItem::kIconSize), 1.0).toImage();
}

struct Recorder {
  QStringList calls;
  bool loginEnabled = false;
  StatusMenuActions actions() {
    auto record = [this](const char* name) { return [this, name] { calls << QString::fromLatin1(name); }; };
    StatusMenuActions a;
    a.toggleEnabled = record("toggleEnabled");
    a.openSettings = record("openSettings");
    a.toggleLaunchAtLogin = record("toggleLaunchAtLogin");
    a.activateDriver = record("activateDriver");
    a.showAbout = record("showAbout");
    a.quit = record("quit");
    a.isLaunchAtLoginEnabled = [this] { return loginEnabled; };
    return a;
  }
};

}  // namespace

TEST(StatusItemIcon, StrokesAtTheirPlacesWithTheCrossingLineOnlyWhenActive) {
  for (qreal ratio : {1.0, 2.0}) {
    for (bool active : {false, true}) {
      SCOPED_TRACE(testing::Message() << "ratio " << ratio << " active " << active);
      const QImage icon = StatusItem::paintIcon(active, ratio);
      ASSERT_EQ(icon.size(), QSize(18, 18) * ratio);

      // Outline: left, right, lower and upper edge.
      EXPECT_GT(alphaAt(icon, 2.5, 9), 100);
      EXPECT_GT(alphaAt(icon, 15.4, 9), 100);
      EXPECT_GT(alphaAt(icon, 7, 4.2), 100);
      EXPECT_GT(alphaAt(icon, 7, 13.9), 100);
      // The divider rises from the lower edge to the centre only: the image is not upside down.
      EXPECT_GT(alphaAt(icon, 9, 6.5), 60);
      EXPECT_EQ(alphaAt(icon, 9.2, 12.5), 0);
      // Strokes only: the inside stays empty away from the lines.
      EXPECT_EQ(alphaAt(icon, 12.5, 7), 0);
      EXPECT_EQ(alphaAt(icon, 5.5, 11.5), 0);
      // Outside the outline.
      EXPECT_EQ(alphaAt(icon, 0.5, 9), 0);
      EXPECT_EQ(alphaAt(icon, 9, 16.5), 0);

      EXPECT_EQ(crossedOut(icon), active);
      if (ratio == 2.0) {
        // The crossing line reaches past the outline at both ends.
        EXPECT_EQ(alphaAt(icon, 3.25, 3.25) > 100, active);
        EXPECT_EQ(alphaAt(icon, 14.75, 14.75) > 100, active);
      }

      for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
          const QRgb p = icon.pixel(x, y);
          if (qAlpha(p) > 0) {
            ASSERT_EQ(qRed(p) | qGreen(p) | qBlue(p), 0) << "not black at " << x << "," << y;
          }
        }
      }
    }
  }
}

// Tray hosts draw the icon as it is: on a dark panel as on a light one, with a light or a dark
// palette, in both states, enough of it differs strongly from the panel's colour.
TEST(StatusItemIcon, StandsOutOnDarkAndLightPanelsWithEitherPalette) {
  const QPalette saved = QGuiApplication::palette();
  QPalette dark = saved;
  dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
  for (const auto& [paletteName, palette] : {std::pair<const char*, QPalette>{"light palette", saved}, {"dark palette", dark}}) {
    QGuiApplication::setPalette(palette);
    for (const QColor& panel : {QColor(0x20, 0x20, 0x20), QColor(0xe8, 0xe8, 0xe8)}) {
      for (bool active : {false, true}) {
        SCOPED_TRACE(testing::Message() << paletteName << " panel " << panel.name().toStdString() << " active " << active);
        QImage shown(18, 18, QImage::Format_ARGB32);
        shown.fill(panel);
        QPainter p(&shown);
        p.drawPixmap(0, 0, StatusItem::makeIcon(active).pixmap(QSize(18, 18), 1.0));
        p.end();
        int standingOut = 0;
        for (int y = 0; y < 18; ++y) {
          for (int x = 0; x < 18; ++x) {
            if (std::abs(qGray(shown.pixel(x, y)) - qGray(panel.rgb())) > 100) ++standingOut;
          }
        }
        EXPECT_GE(standingOut, 30);
      }
    }
  }
  QGuiApplication::setPalette(saved);
}

TEST(StatusItemMenu, EightItemsInOrderWithTextsTagsAndKeys) {
  TempState t;
  Recorder r;
  StatusItem item(*t.state, r.actions());
  item.setupStatusItem();
  ASSERT_NE(item.statusItem(), nullptr);
  EXPECT_EQ(item.statusItem()->contextMenu(), item.menu());
  EXPECT_FALSE(crossedOut(shownIcon(item)));

  struct Expected {
    const char* key;  // null for the separator
    int tag;
    bool checkable;
    bool enabled;
    QKeySequence shortcut;
  };
  const std::vector<Expected> expected = {
      {"block", 1, true, true, {}},
      {"menu.hotkeyHint", 0, false, false, {}},
      {"menu.settings", 0, false, true, QKeySequence(Qt::CTRL | Qt::Key_Comma)},
      {"menu.launchAtLogin", 2, true, true, {}},
      {"menu.activate", 0, false, true, {}},
      {"menu.about", 0, false, true, {}},
      {nullptr, 0, false, true, {}},
      {"menu.quit", 0, false, true, QKeySequence(Qt::CTRL | Qt::Key_Q)},
  };
  const QList<QAction*> actions = item.menu()->actions();
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "item " << i + 1);
    QAction* a = actions[static_cast<qsizetype>(i)];
    const Expected& e = expected[i];
    EXPECT_EQ(a->isSeparator(), e.key == nullptr);
    if (e.key) {
      EXPECT_EQ(a->text(), L10n::s(QString::fromLatin1(e.key)));
    }
    EXPECT_EQ(a->data().toInt(), e.tag);
    EXPECT_EQ(a->isCheckable(), e.checkable);
    EXPECT_EQ(a->isEnabled(), e.enabled);
    EXPECT_EQ(a->shortcut(), e.shortcut);
    EXPECT_EQ(a->menu(), nullptr);
  }
  EXPECT_EQ(item.itemWithTag(1), actions[0]);
  EXPECT_EQ(item.itemWithTag(2), actions[3]);

  // Every item but the hint reaches its own action, and only that.
  for (QAction* a : actions) a->trigger();
  EXPECT_EQ(r.calls, (QStringList{"toggleEnabled", "openSettings", "toggleLaunchAtLogin", "activateDriver",
                                  "showAbout", "quit"}));
}

TEST(StatusItemMenu, KeyEquivalentsWorkWhileTheMenuIsOpen) {
  TempState t;
  Recorder r;
  StatusItem item(*t.state, r.actions());
  item.setupStatusItem();
  item.menu()->popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(item.menu()));
  QTest::keyClick(item.menu(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(r.calls, QStringList{"openSettings"});
  EXPECT_FALSE(item.menu()->isVisible());

  item.menu()->popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(item.menu()));
  QTest::keyClick(item.menu(), Qt::Key_Q);  // without the modifier: not the quit item
  QTest::keyClick(item.menu(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(r.calls, (QStringList{"openSettings", "quit"}));
}

TEST(StatusItemMenu, CheckMarksAndIconFollowTheStateOnRefresh) {
  struct Case {
    bool isEnabled;
    AppState::BlockMode mode;
    bool blocking;  // what the decision made of it
    bool loginEnabled;
  };
  // Switch off: never crossed out. Switch on in mode always: checked and crossed out.
  // Switch on in mode onDevice without a selected mouse: checked, but not crossed out.
  const Case cases[] = {
      {false, AppState::BlockMode::always, false, false},
      {true, AppState::BlockMode::always, true, true},
      {true, AppState::BlockMode::onDevice, false, false},
      {true, AppState::BlockMode::onDevice, true, true},
  };
  TempState t;
  Recorder r;
  StatusItem item(*t.state, r.actions());
  item.setupStatusItem();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "enabled " << c.isEnabled << " blocking " << c.blocking);
    t.state->isEnabled = c.isEnabled;
    t.state->mode = c.mode;
    t.state->blocking = c.blocking;
    r.loginEnabled = c.loginEnabled;
    item.refreshUI();
    EXPECT_EQ(item.itemWithTag(1)->isChecked(), c.isEnabled);
    EXPECT_EQ(item.itemWithTag(2)->isChecked(), c.loginEnabled);
    EXPECT_EQ(crossedOut(shownIcon(item)), c.blocking);
  }
}

TEST(StatusItemMenu, PickingTheSwitchFlipsTheSettingButLeavesTheCheckMarkToRefresh) {
  TempState t;
  StatusItem item(*t.state, StatusMenuActions{});  // the switch's own default action
  item.setupStatusItem();
  QAction* sw = item.itemWithTag(1);
  ASSERT_TRUE(sw->isChecked());

  sw->trigger();
  EXPECT_FALSE(t.state->isEnabled.get());
  EXPECT_TRUE(sw->isChecked());  // still the old state until the decision has run
  item.refreshUI();
  EXPECT_FALSE(sw->isChecked());

  sw->trigger();
  EXPECT_TRUE(t.state->isEnabled.get());
  EXPECT_FALSE(sw->isChecked());
}

TEST(StatusItemMenu, LaunchAtLoginCheckMarkFollowsTheRegistrationNotTheRequest) {
  TempState t;
  Recorder r;
  StatusMenuActions actions = r.actions();
  bool approved = true;  // false: the registration waits for the user's approval
  actions.toggleLaunchAtLogin = [&] { r.loginEnabled = r.loginEnabled ? false : approved; };
  StatusItem item(*t.state, actions);
  item.setupStatusItem();
  QAction* login = item.itemWithTag(2);
  EXPECT_FALSE(login->isChecked());

  login->trigger();
  EXPECT_TRUE(login->isChecked());
  login->trigger();
  EXPECT_FALSE(login->isChecked());

  approved = false;
  login->trigger();
  EXPECT_FALSE(login->isChecked());

  // Switched on or off elsewhere (the desktop's settings): the menu shows it when it opens.
  r.loginEnabled = true;
  item.menu()->popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(item.menu()));
  EXPECT_TRUE(login->isChecked());
  item.menu()->hide();
}

TEST(StatusItemMenu, QuitEndsTheEventLoopThroughTheApplicationsOwnQuit) {
  TempState t;
  StatusItem item(*t.state, StatusMenuActions{});  // the default quit
  item.setupStatusItem();
  bool aboutToQuit = false;
  QObject guard;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &guard, [&] { aboutToQuit = true; });
  QTimer::singleShot(0, &guard, [&] { item.menu()->actions().last()->trigger(); });
  // A quit that does not work ends the loop with 1 instead of hanging the test.
  QTimer::singleShot(5000, &guard, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(aboutToQuit);
}
