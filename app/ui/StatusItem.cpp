#include "StatusItem.h"

#include <QAction>
#include <cmath>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

#include <trevlo/this_platform.hpp>

#include "L10n.h"
#include "SettingsView.h"
#include "UiSeams.h"

namespace {

// The status menu. Qt routes an action's shortcut only through a window that shows the action, and
// a menu that pops up from a tray icon belongs to none; so while the menu is open it matches its
// items' key equivalents itself (macOS's native menu does this on its own).
class StatusMenu : public QMenu {
 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const QKeySequence pressed(event->keyCombination());
    for (QAction* item : actions()) {
      if (item->isEnabled() && !item->shortcut().isEmpty() &&
          item->shortcut().matches(pressed) == QKeySequence::ExactMatch) {
        event->accept();
        hide();
        item->trigger();
        return;
      }
    }
    QMenu::keyPressEvent(event);
  }
};

}  // namespace

StatusItem::StatusItem(AppState& state, StatusMenuActions actions)
    : state_(state), actions_(std::move(actions)) {}

StatusItem::~StatusItem() = default;

void StatusItem::setupStatusItem() {
  menu_ = std::make_unique<StatusMenu>();
  QMenu* menu = menu_.get();

  // Adds one item; a checkable item keeps the check mark it had when picked, because only
  // refreshUI (and the launch-at-login action) moves check marks.
  auto add = [this, menu](const char* key, void (StatusItem::*action)(), int tag, bool checkable,
                          const QKeySequence& shortcut = {}) {
    QAction* item = menu->addAction(L10n::s(QString::fromLatin1(key)));
    item->setData(tag);
    if (checkable) item->setCheckable(true);
    if (!shortcut.isEmpty()) {
      item->setShortcut(shortcut);
      item->setShortcutVisibleInContextMenu(true);
    }
    if (action) {
      QObject::connect(item, &QAction::triggered, menu, [this, item, action, checkable] {
        if (checkable) item->setChecked(!item->isChecked());
        (this->*action)();
      });
    }
    return item;
  };

  add("block", &StatusItem::toggleEnabled, kTagEnabled, true)->setChecked(state_.isEnabled);
  QAction* hint = add("menu.hotkeyHint", nullptr, 0, false);
  hint->setEnabled(false);
  hint->setObjectName(QLatin1String(kHotkeyHintName));
  hint->setText(hotkeyHint(hotkeyTrigger_));
  // Qt's Ctrl is the Command key on macOS.
  add("menu.settings", &StatusItem::openSettings, 0, false, QKeySequence(Qt::CTRL | Qt::Key_Comma));
  add("menu.launchAtLogin", &StatusItem::toggleLaunchAtLogin, kTagLaunchAtLogin, true)
      ->setChecked(launchAtLoginEnabled());
  add("menu.activate", &StatusItem::activateDriver, 0, false);
  add("menu.about", &StatusItem::showAbout, 0, false);
  menu->addSeparator()->setData(0);
  add("menu.quit", &StatusItem::quit, 0, false, QKeySequence(Qt::CTRL | Qt::Key_Q));

  // The launch-at-login check mark follows the desktop's own autostart settings, changed
  // anywhere: it is read afresh every time the menu opens.
  QObject::connect(menu, &QMenu::aboutToShow, menu, [this] {
    if (QAction* item = itemWithTag(kTagLaunchAtLogin)) item->setChecked(launchAtLoginEnabled());
  });
  if (!iconWaitsForHost) makeTrayIcon(false);
}

void StatusItem::reshow() {
  if (menu_) {
    makeTrayIcon(false);
    refreshUI();  // the image and tool tip of the state as it is now
  } else {
    iconWaitsForHost = false;  // a host known before the set-up: the set-up makes the icon
  }
}

void StatusItem::makeTrayIcon(bool active) {
  statusItem_.reset();
  statusItem_ = std::make_unique<QSystemTrayIcon>();
  statusItem_->setIcon(makeIcon(active));
  statusItem_->setToolTip(QStringLiteral("Trevlo"));
  QMenu* menu = menu_.get();
  statusItem_->setContextMenu(menu);
  if constexpr (!trevlo::this_platform.menu_bar_status_item) {
    // A tray host opens the context menu only on the secondary button; a click opens it too. A
    // click that comes within the double-click time of the one before (the menu opened and closed
    // again in between) arrives as a double click, and opens it as well.
    QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated, menu,
                     [menu](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                         menu->popup(QCursor::pos());
                       }
                     });
  }
  statusItem_->show();
}

void StatusItem::refreshUI() {
  if (QAction* item = itemWithTag(kTagEnabled)) item->setChecked(state_.isEnabled);
  if (QAction* item = itemWithTag(kTagLaunchAtLogin)) item->setChecked(launchAtLoginEnabled());
  if (!statusItem_) return;
  const QString failure = actions_.flagFailure ? actions_.flagFailure() : QString();
  statusItem_->setIcon(makeIcon(state_.blocking && failure.isEmpty()));
  statusItem_->setToolTip(QStringLiteral("Trevlo — ") + SettingsView::statusText(state_.blocking, failure));
}

QString StatusItem::hotkeyHint(const QString& trigger) {
  const QString text = L10n::s(QStringLiteral("menu.hotkeyHint"));
  if (trigger.isEmpty()) return text;
  // Every language's hint ends with the key, after a space ("Shortcut: Ctrl+Alt+T").
  return text.left(text.lastIndexOf(u' ') + 1) + trigger;
}

void StatusItem::setHotkeyTrigger(const QString& trigger) {
  hotkeyTrigger_ = trigger;
  if (!menu_) return;
  for (QAction* item : menu_->actions()) {
    if (item->objectName() == QLatin1String(kHotkeyHintName)) item->setText(hotkeyHint(trigger));
  }
}

QAction* StatusItem::itemWithTag(int tag) const {
  if (!menu_) return nullptr;
  for (QAction* item : menu_->actions()) {
    if (!item->isSeparator() && item->data().toInt() == tag) return item;
  }
  return nullptr;
}

QImage StatusItem::paintIcon(bool active, qreal devicePixelRatio, const QColor& colour, qreal widen) {
  const int side = qRound(kIconSize * devicePixelRatio);
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn in the icon's own coordinates: origin at the lower left corner, y growing upwards.
  p.translate(0, kIconSize);
  p.scale(1, -1);
  p.setBrush(Qt::NoBrush);
  auto pen = [&](qreal width) {
    QPen pen(colour, width + widen);
    pen.setCapStyle(widen > 0 ? Qt::RoundCap : Qt::FlatCap);
    pen.setJoinStyle(widen > 0 ? Qt::RoundJoin : Qt::MiterJoin);
    return pen;
  };

  // Trackpad outline.
  p.setPen(pen(1.2));
  p.drawRoundedRect(QRectF(2.5, 4, 13, 10), 2, 2);
  // Button divider: from the middle of the lower edge up to the centre.
  p.setPen(pen(1.0));
  p.drawLine(QPointF(9, 4), QPointF(9, 9));
  // Muted: crossed out corner to corner.
  if (active) {
    p.setPen(pen(1.6));
    p.drawLine(QPointF(3, 3), QPointF(15, 15));
  }
  p.end();
  return image;
}

StatusItem::IconColours StatusItem::iconColours(const QPalette& palette) {
  QColor stroke = palette.color(QPalette::WindowText);
  QColor halo = palette.color(QPalette::Window);
  // Too alike to tell apart: black on white, or white on black for a light text colour.
  if (std::abs(stroke.lightness() - halo.lightness()) < 96) {
    const bool lightText = stroke.lightness() > 127;
    stroke = lightText ? Qt::white : Qt::black;
    halo = lightText ? Qt::black : Qt::white;
  }
  return {stroke, halo};
}

QIcon StatusItem::makeIcon(bool active) {
  QIcon icon;
  if constexpr (trevlo::this_platform.menu_bar_status_item) {
    // Black on transparency, a template image: the menu bar tints it for its light or dark look.
    for (qreal ratio : {1.0, 2.0}) icon.addPixmap(QPixmap::fromImage(paintIcon(active, ratio)));
    icon.setIsMask(true);
    return icon;
  }
  // Tray hosts draw the pixmap as it is, on a panel of any colour: the strokes take the palette's
  // text colour inside a thin halo of its window colour, so they stand out on a dark panel as on a
  // light one.
  const IconColours colours =
      iconColours(QGuiApplication::instance() ? QGuiApplication::palette() : QPalette(Qt::white));
  for (qreal ratio : {1.0, 2.0}) {
    QImage image = paintIcon(active, ratio, colours.halo, kHaloWidth);
    QPainter p(&image);
    p.drawImage(QPointF(0, 0), paintIcon(active, ratio, colours.stroke));
    p.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

void StatusItem::toggleEnabled() {
  if (actions_.toggleEnabled) {
    actions_.toggleEnabled();
  } else {
    state_.isEnabled = !state_.isEnabled.get();
  }
}

void StatusItem::openSettings() {
  if (actions_.openSettings) actions_.openSettings();
}

void StatusItem::toggleLaunchAtLogin() {
  if (actions_.toggleLaunchAtLogin) actions_.toggleLaunchAtLogin();
  // The registration's status, not the request, decides the check mark.
  if (QAction* item = itemWithTag(kTagLaunchAtLogin)) item->setChecked(launchAtLoginEnabled());
}

namespace {

// One dialog at a time: while one waits for its answer, picking a dialog's item again brings the
// open one to the front instead of stacking a second wait on top of the first.
bool raiseOpenDialog() {
  QWidget* open = UiSeams::waitingDialog();
  if (!open) return false;
  open->raise();
  open->activateWindow();
  return true;
}

}  // namespace

void StatusItem::activateDriver() {
  if (raiseOpenDialog()) return;
  if (actions_.activateDriver) actions_.activateDriver();
}

void StatusItem::showAbout() {
  if (raiseOpenDialog()) return;
  if (actions_.showAbout) actions_.showAbout();
}

void StatusItem::quit() {
  // The normal termination path: the application's own quit handling does the clean-up.
  if (actions_.quit) {
    actions_.quit();
  } else {
    QCoreApplication::quit();
  }
}

bool StatusItem::launchAtLoginEnabled() const {
  return actions_.isLaunchAtLoginEnabled && actions_.isLaunchAtLoginEnabled();
}
