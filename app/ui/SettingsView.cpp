#include "SettingsView.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "L10n.h"
#include "UiSeams.h"

namespace {

// Text styles relative to the body font, in the spirit of the platform's semantic styles.
enum class TextStyle { headline, body, subheadlineBold, caption, caption2 };

QFont fontFor(TextStyle style, QFont base) {
  const qreal size = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
  switch (style) {
    case TextStyle::headline:
      base.setBold(true);
      base.setPointSizeF(size * 1.1);
      break;
    case TextStyle::body:
      break;
    case TextStyle::subheadlineBold:
      base.setBold(true);
      base.setPointSizeF(size * 0.95);
      break;
    case TextStyle::caption:
      base.setPointSizeF(size * 0.9);
      break;
    case TextStyle::caption2:
      base.setPointSizeF(size * 0.85);
      break;
  }
  return base;
}

// The secondary label colour: the text colour at half strength.
void makeSecondary(QWidget* w) {
  QPalette pal = w->palette();
  QColor c = pal.color(QPalette::WindowText);
  c.setAlphaF(0.5);
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::Text, c);
  w->setPalette(pal);
}

QLabel* makeLabel(const QString& text, TextStyle style, QWidget* parent, const char* name) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(fontFor(style, label->font()));
  label->setTextFormat(Qt::PlainText);
  return label;
}

QFrame* makeDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// A device row's check box. The name is the device's own and is shown as it is: an "&" stays an
// ampersand and makes no keyboard accelerator. A name too long for the row is elided at the right,
// so the "disconnected" remark stays in view; the tooltip holds the whole name.
class DeviceCheckBox : public QCheckBox {
 public:
  DeviceCheckBox(const QString& name, QWidget* parent) : QCheckBox(literal(name), parent), name_(name) {
    setToolTip(QStringLiteral("<qt>") + name.toHtmlEscaped() + QStringLiteral("</qt>"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);  // may be narrower than the whole name
  }

  // As narrow as the box, the dot and a few letters: the row decides how much of the name fits.
  QSize minimumSizeHint() const override {
    const QSize full = QCheckBox::minimumSizeHint();
    const int shortest = fontMetrics().horizontalAdvance(QString(name_.left(3)) + QChar(0x2026));
    const int nameWidth = fontMetrics().horizontalAdvance(name_);
    return {std::min(full.width(), full.width() - nameWidth + shortest), full.height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
    int room = contents.width();
    if (!option.icon.isNull()) room -= option.iconSize.width() + 4;  // the style's gap after the icon
    option.text = literal(fontMetrics().elidedText(name_, Qt::ElideRight, std::max(room, 0)));
    painter.drawControl(QStyle::CE_CheckBox, option);
  }

 private:
  // A button's text treats "&" as the accelerator's mark; "&&" is one ampersand.
  static QString literal(QString text) { return text.replace(u'&', QStringLiteral("&&")); }

  QString name_;
};

}  // namespace

QPixmap SettingsView::dot(bool on, qreal devicePixelRatio) {
  const int side = qRound(kDotSize * devicePixelRatio);
  QPixmap pixmap(side, side);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(on ? QColor(52, 199, 89) : QColor(128, 128, 128, 102));
  p.drawEllipse(QRectF(0, 0, kDotSize, kDotSize));
  return pixmap;
}

QString SettingsView::statusText(bool blocking, const QString& flagFailure, bool driverRunning) {
  if (!flagFailure.isEmpty()) return L10n::s(QStringLiteral("status.writeFailed")).arg(flagFailure);
  if (blocking && !driverRunning) return L10n::s(QStringLiteral("status.driverNotRunning"));
  return L10n::s(blocking ? QStringLiteral("status.blocked") : QStringLiteral("status.active"));
}

QString SettingsView::reasonText(AppState::MuteReason reason) {
  switch (reason) {
    case AppState::MuteReason::selectedInUse: return L10n::s(QStringLiteral("status.mutedInUse"));
    case AppState::MuteReason::selectedConnected: return L10n::s(QStringLiteral("status.mutedConnected"));
    case AppState::MuteReason::selectedIdle: return L10n::s(QStringLiteral("status.activeIdle"));
    case AppState::MuteReason::noSelectedConnected: return L10n::s(QStringLiteral("status.activeNotConnected"));
    case AppState::MuteReason::switchedOff:
    case AppState::MuteReason::always: break;
  }
  return {};
}

QString SettingsView::useRemark(const DeviceUse& use, qint64 nowMs) {
  switch (use.kind) {
    case DeviceUse::Kind::disconnected: return L10n::s(QStringLiteral("device.disconnected"));
    case DeviceUse::Kind::connected: return {};
    case DeviceUse::Kind::inUse: return L10n::s(QStringLiteral("device.inUse"));
    case DeviceUse::Kind::idle: break;
  }
  const qint64 minutes = use.lastInput ? std::max<qint64>(0, nowMs / 1000 - *use.lastInput) / 60 : 0;
  // No input since the watcher started, or less than a minute ago (a test's short time): no number.
  if (minutes < 1) return L10n::s(QStringLiteral("device.idle"));
  return L10n::s(QStringLiteral("device.idleFor")).arg(minutes);
}

QUrl SettingsView::supportUrl() { return QUrl(QStringLiteral("mailto:") + L10n::supportEmail()); }

SettingsView::SettingsView(AppState& state, QWidget* parent)
    : QWidget(parent), clock([] { return QDateTime::currentMSecsSinceEpoch(); }), state_(state) {
  minuteTick_.setSingleShot(true);
  connect(&minuteTick_, &QTimer::timeout, this, [this] { refresh(); });
  setObjectName(QStringLiteral("SettingsView"));
  setFixedWidth(kWidth);
  // As tall as the content, never stretched: extra window height stays below it.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  stack->setSpacing(kSpacing);

  // 1. Title.
  stack->addWidget(makeLabel(L10n::s(QStringLiteral("settings.title")), TextStyle::headline, this, "title"));

  // 2. The switch.
  enableSwitch_ = new QCheckBox(L10n::s(QStringLiteral("block")), this);
  enableSwitch_->setObjectName(QStringLiteral("enableSwitch"));
  connect(enableSwitch_, &QCheckBox::clicked, this, [this] { state_.isEnabled = !state_.isEnabled.get(); });
  stack->addWidget(enableSwitch_, 0, Qt::AlignLeft);

  // 3. Mode: the label, then the two choices one under the other.
  auto* modeRow = new QHBoxLayout;
  modeRow->setSpacing(kDefaultSpacing);
  auto* modeLabel = makeLabel(L10n::s(QStringLiteral("settings.mode")), TextStyle::body, this, "modeLabel");
  modeRow->addWidget(modeLabel, 0, Qt::AlignTop);
  auto* choices = new QVBoxLayout;
  choices->setSpacing(kDefaultSpacing);
  modeAlways_ = new QRadioButton(L10n::s(QStringLiteral("mode.always")), this);
  modeAlways_->setObjectName(QStringLiteral("modeAlways"));
  modeOnDevice_ = new QRadioButton(L10n::s(QStringLiteral("mode.onDevice")), this);
  modeOnDevice_->setObjectName(QStringLiteral("modeOnDevice"));
  auto* group = new QButtonGroup(this);
  group->addButton(modeAlways_);
  group->addButton(modeOnDevice_);
  connect(modeAlways_, &QRadioButton::clicked, this, [this] { state_.mode = AppState::BlockMode::always; });
  connect(modeOnDevice_, &QRadioButton::clicked, this, [this] { state_.mode = AppState::BlockMode::onDevice; });
  // The label lines up with the first choice.
  modeLabel->setMinimumHeight(modeAlways_->sizeHint().height());
  modeLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  choices->addWidget(modeAlways_, 0, Qt::AlignLeft);
  choices->addWidget(modeOnDevice_, 0, Qt::AlignLeft);
  modeRow->addLayout(choices, 1);
  stack->addLayout(modeRow);

  // 4.
  stack->addWidget(makeDivider(this));

  // 5. Device list heading and 6. the hint, wrapped at the stack's width, at its full height.
  stack->addWidget(makeLabel(L10n::s(QStringLiteral("settings.chooseMouse")), TextStyle::subheadlineBold, this,
                             "chooseMouse"));
  auto* hint = makeLabel(L10n::s(QStringLiteral("settings.hint")), TextStyle::caption, this, "hint");
  hint->setWordWrap(true);  // height for width: all wrapped lines, at the stack's width
  makeSecondary(hint);
  stack->addWidget(hint);

  // 7. The device area: the empty-list text or the scrolling list.
  noDevices_ = makeLabel(L10n::s(QStringLiteral("settings.noDevices")), TextStyle::body, this, "noDevices");
  noDevices_->setAlignment(Qt::AlignCenter);
  noDevices_->setWordWrap(true);
  makeSecondary(noDevices_);
  // The padding sits in a holder: a label's own contents margins do not survive showing it.
  noDevicesBox_ = new QWidget(this);
  auto* emptyPadding = new QVBoxLayout(noDevicesBox_);
  emptyPadding->setContentsMargins(0, kEmptyPadding, 0, kEmptyPadding);
  emptyPadding->addWidget(noDevices_);
  stack->addWidget(noDevicesBox_);

  deviceList_ = new QScrollArea(this);
  deviceList_->setObjectName(QStringLiteral("deviceList"));
  deviceList_->setFrameShape(QFrame::NoFrame);
  deviceList_->setWidgetResizable(true);
  deviceList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  deviceList_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  deviceList_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  rowsHolder_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rowsHolder_);
  rowsLayout_->setContentsMargins(0, kListPadding, 0, kListPadding);
  rowsLayout_->setSpacing(kRowSpacing);
  rowsLayout_->addStretch(1);
  deviceList_->setWidget(rowsHolder_);
  stack->addWidget(deviceList_);

  // "Count the mouse only while I use it", and under it, lined up with its text, the minutes: the
  // sentence around the spin box comes from one text, split where the number stands.
  inUseChoice_ = new QCheckBox(L10n::s(QStringLiteral("settings.onlyWhileInUse")), this);
  inUseChoice_->setObjectName(QStringLiteral("inUseChoice"));
  connect(inUseChoice_, &QCheckBox::clicked, this, [this] { state_.onlyWhileInUse = !state_.onlyWhileInUse.get(); });
  // The choice, its minutes and the note about it stay together, closer than the stack's elements.
  auto* inUseGroup = new QVBoxLayout;
  inUseGroup->setSpacing(kDefaultSpacing);
  inUseGroup->addWidget(inUseChoice_, 0, Qt::AlignLeft);
  inUseMinutesRow_ = new QWidget(this);
  auto* minutesLine = new QHBoxLayout(inUseMinutesRow_);
  QStyleOptionButton boxOption;
  boxOption.initFrom(inUseChoice_);
  minutesLine->setContentsMargins(style()->pixelMetric(QStyle::PM_IndicatorWidth, &boxOption, inUseChoice_) +
                                      style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &boxOption, inUseChoice_),
                                  0, 0, 0);
  minutesLine->setSpacing(kDefaultSpacing);
  const QString sentence = L10n::s(QStringLiteral("settings.inUseMinutes"));
  const qsizetype number = sentence.indexOf(QLatin1String("%1"));
  auto* before = makeLabel(number < 0 ? sentence : sentence.left(number).trimmed(), TextStyle::body, inUseMinutesRow_,
                           "inUseBefore");
  auto* after = makeLabel(number < 0 ? QString() : sentence.mid(number + 2).trimmed(), TextStyle::body,
                          inUseMinutesRow_, "inUseAfter");
  inUseMinutes_ = new QSpinBox(inUseMinutesRow_);
  inUseMinutes_->setObjectName(QStringLiteral("inUseMinutes"));
  inUseMinutes_->setRange(AppState::kMinInUseMinutes, AppState::kMaxInUseMinutes);
  // A typed number counts once it is complete (Enter, or leaving the box); the arrows at once.
  inUseMinutes_->setKeyboardTracking(false);
  connect(inUseMinutes_, &QSpinBox::valueChanged, this, [this](int minutes) { state_.inUseMinutes = minutes; });
  if (before->text().isEmpty()) before->hide();
  if (after->text().isEmpty()) after->hide();
  minutesLine->addWidget(before, 0, Qt::AlignVCenter);
  minutesLine->addWidget(inUseMinutes_, 0, Qt::AlignVCenter);
  minutesLine->addWidget(after, 0, Qt::AlignVCenter);
  minutesLine->addStretch(1);
  inUseGroup->addWidget(inUseMinutesRow_);
  // Where nothing reports when the mouse is used: it counts while connected, and the window says so.
  activityUnavailable_ = makeLabel(L10n::s(QStringLiteral("settings.activityUnavailable")), TextStyle::caption, this,
                                   "activityUnavailable");
  activityUnavailable_->setWordWrap(true);
  makeSecondary(activityUnavailable_);
  activityUnavailable_->setVisible(false);
  inUseGroup->addWidget(activityUnavailable_);
  stack->addLayout(inUseGroup);

  // 8.
  stack->addWidget(makeDivider(this));

  // 9. The mute state.
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(kDefaultSpacing);
  statusDot_ = new QLabel(this);
  statusDot_->setObjectName(QStringLiteral("statusDot"));
  statusDot_->setFixedSize(kDotSize, kDotSize);
  statusText_ = makeLabel(QString(), TextStyle::caption, this, "statusText");
  statusText_->setWordWrap(true);  // a failure's reason may be long
  makeSecondary(statusText_);
  statusRow->addWidget(statusDot_, 0, Qt::AlignVCenter);
  // The sentence takes the row's whole width and wraps only where it must.
  statusRow->addWidget(statusText_, 1, Qt::AlignVCenter);
  stack->addLayout(statusRow);

  // Where no global shortcut could be set up: what to bind instead. Hidden otherwise.
  hotkeyUnavailable_ = makeLabel(L10n::s(QStringLiteral("settings.hotkeyUnavailable")), TextStyle::caption, this,
                                 "hotkeyUnavailable");
  hotkeyUnavailable_->setWordWrap(true);
  hotkeyUnavailable_->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the command can be copied
  makeSecondary(hotkeyUnavailable_);
  hotkeyUnavailable_->setVisible(false);
  stack->addWidget(hotkeyUnavailable_);

  // 10. Credit line with the support link, centred.
  auto* creditRow = new QHBoxLayout;
  creditRow->setSpacing(4);
  auto* developedBy = makeLabel(L10n::s(QStringLiteral("settings.developedBy")), TextStyle::caption2, this,
                                "developedBy");
  makeSecondary(developedBy);
  auto* link = new QLabel(this);
  link->setObjectName(QStringLiteral("supportLink"));
  link->setFont(fontFor(TextStyle::caption2, link->font()));
  link->setTextFormat(Qt::RichText);
  link->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                    .arg(supportUrl().toString().toHtmlEscaped(), L10n::supportEmail().toHtmlEscaped()));
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  link->setOpenExternalLinks(false);
  connect(link, &QLabel::linkActivated, this, [](const QString& url) { UiSeams::openUrl(QUrl(url)); });
  creditRow->addStretch(1);
  creditRow->addWidget(developedBy, 0, Qt::AlignVCenter);
  creditRow->addWidget(link, 0, Qt::AlignVCenter);
  creditRow->addStretch(1);
  stack->addLayout(creditRow);

  // Announced before the new value is stored: read the state on the next turn.
  willChange_ = state_.objectWillChange.subscribe([this] { scheduleRefresh(); });
  refresh();
}

SettingsView::~SettingsView() = default;

void SettingsView::scheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        refreshPending_ = false;
        refresh();
      },
      Qt::QueuedConnection);
}

void SettingsView::refresh() {
  enableSwitch_->setChecked(state_.isEnabled);
  const bool always = state_.mode.get() == AppState::BlockMode::always;
  modeAlways_->setChecked(always);
  modeOnDevice_->setChecked(!always);

  const bool inUse = state_.onlyWhileInUse;
  inUseChoice_->setChecked(inUse);
  {
    // Showing the stored number is no choice of the user's: nothing is written back. A fraction
    // from the file (a test's short time) shows as the nearest whole minute the box offers.
    const QSignalBlocker quiet(inUseMinutes_);
    inUseMinutes_->setValue(int(std::lround(std::clamp(state_.inUseMinutes.get(), double(AppState::kMinInUseMinutes),
                                                       double(AppState::kMaxInUseMinutes)))));
  }
  inUseMinutesRow_->setEnabled(inUse);
  activityUnavailable_->setVisible(inUse && !state_.activity.get().known);

  const qint64 now = clock ? clock() : QDateTime::currentMSecsSinceEpoch();
  const QList<HIDDeviceInfo>& devices = state_.devices;
  QStringList remarks;
  QList<bool> counting;
  for (const HIDDeviceInfo& device : devices) {
    const DeviceUse use = useOf(device);
    remarks << useRemark(use, now);
    counting << use.counts();
  }
  if (!rowsBuilt_ || devices != shownDevices_ || remarks != shownRemarks_ || counting != shownCounting_) {
    rebuildRows(remarks, counting);
  }
  armMinuteTick(now);
  const QSet<QString>& selected = state_.selectedIDs;
  for (QWidget* row : rowsHolder_->findChildren<QWidget*>(QStringLiteral("deviceRow"))) {
    auto* box = row->findChild<QCheckBox*>();
    box->setChecked(selected.contains(row->property("deviceID").toString()));
  }

  const bool blocking = state_.blocking;
  // What was applied: while the flag file could not be written, neither "muted" nor "active" holds.
  const QString failure = flagFailure ? flagFailure() : QString();
  const bool running = driverRunning ? driverRunning() : true;
  statusDot_->setPixmap(dot(blocking && failure.isEmpty() && running, devicePixelRatioF()));
  QString status = statusText(blocking, failure, running);
  // With the choice on, in mode onDevice, the line says why: in use, idle, not connected.
  if (failure.isEmpty() && (running || !blocking) && inUse && state_.isEnabled &&
      state_.mode.get() == AppState::BlockMode::onDevice) {
    if (const QString why = reasonText(state_.reason); !why.isEmpty()) status = why;
  }
  statusText_->setText(status);
  hotkeyUnavailable_->setVisible(hotkeyUnavailable && hotkeyUnavailable());

  if (onRefreshed) onRefreshed();
}

DeviceUse SettingsView::useOf(const HIDDeviceInfo& device) const {
  // The decision's own word on the device, unless the list has moved on since it was made.
  const QHash<QString, DeviceUse>& uses = state_.deviceUse;
  const auto it = uses.constFind(device.id);
  if (it != uses.constEnd() && (it->kind == DeviceUse::Kind::disconnected) == !device.connected) return *it;
  return {device.connected ? DeviceUse::Kind::connected : DeviceUse::Kind::disconnected, std::nullopt};
}

void SettingsView::armMinuteTick(qint64 nowMs) {
  std::optional<qint64> next;
  if (isVisible()) {
    for (const HIDDeviceInfo& device : state_.devices.get()) {
      const DeviceUse use = useOf(device);
      if (use.kind != DeviceUse::Kind::idle || !use.lastInput) continue;
      const qint64 idleSeconds = std::max<qint64>(0, nowMs / 1000 - *use.lastInput);
      const qint64 at = (*use.lastInput + (idleSeconds / 60 + 1) * 60) * 1000;
      next = std::min(next.value_or(at), at);
    }
  }
  if (next) {
    minuteTick_.start(std::chrono::milliseconds(std::max<qint64>(0, *next - nowMs)));
  } else {
    minuteTick_.stop();
  }
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Hidden, the idle minutes were not kept up to date.
  scheduleRefresh();
}

void SettingsView::rebuildRows(const QStringList& remarks, const QList<bool>& counting) {
  const QList<HIDDeviceInfo>& devices = state_.devices;
  shownDevices_ = devices;
  shownRemarks_ = remarks;
  shownCounting_ = counting;
  rowsBuilt_ = true;

  for (QWidget* row : rowsHolder_->findChildren<QWidget*>(QStringLiteral("deviceRow"), Qt::FindDirectChildrenOnly)) {
    delete row;
  }
  int index = 0;
  for (const HIDDeviceInfo& device : devices) {
    const QString remarkText = remarks.value(index);
    const bool counts = counting.value(index);
    auto* row = new QWidget(rowsHolder_);
    row->setObjectName(QStringLiteral("deviceRow"));
    row->setProperty("deviceID", device.id);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    // The check box's label is the dot and the name; the remark stands at the right end.
    auto* box = new DeviceCheckBox(device.name, row);
    box->setIcon(QIcon(dot(counts, devicePixelRatioF())));
    box->setIconSize(QSize(kDotSize, kDotSize));
    const QString id = device.id;
    connect(box, &QCheckBox::clicked, this, [this, id](bool checked) {
      QSet<QString> ids = state_.selectedIDs;
      if (checked) {
        ids.insert(id);
      } else {
        ids.remove(id);
      }
      state_.selectedIDs = ids;
    });
    line->addWidget(box, 0, Qt::AlignVCenter);
    line->addStretch(1);  // gives way to the name first, then the name is elided
    if (!remarkText.isEmpty()) {
      auto* remark = makeLabel(remarkText, TextStyle::caption2, row, device.connected ? "useRemark" : "disconnectedRemark");
      makeSecondary(remark);
      line->addWidget(remark, 0, Qt::AlignVCenter);
    }
    rowsLayout_->insertWidget(index++, row);
    row->show();
  }

  const bool empty = devices.isEmpty();
  noDevicesBox_->setVisible(empty);
  deviceList_->setVisible(!empty);
  // As tall as the rows, at most 200; beyond that the list scrolls.
  rowsLayout_->activate();
  deviceList_->setFixedHeight(std::min(kListMaxHeight, rowsHolder_->sizeHint().height()));
}

SettingsWindow::SettingsWindow(AppState& state) : QWidget(nullptr, Qt::Window) {
  setWindowTitle(QStringLiteral("Trevlo"));
  // Titled, closable and minimisable; no maximise button, and a fixed size below.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowMinimizeButtonHint);
  // Closing hides the window for the next openSettings; it never ends the application.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setAttribute(Qt::WA_QuitOnClose, false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  view_ = new SettingsView(state, this);
  layout->addWidget(view_);
  layout->addStretch(1);
  view_->onRefreshed = [this] { fitToContent(); };
  fitToContent();

  // As any window: Escape and Ctrl+W close it (it only hides), Ctrl+Q quits the application.
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    connect(new QShortcut(key, this), &QShortcut::activated, this, &QWidget::close);
  }
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
          [] { QCoreApplication::quit(); });
}

void SettingsWindow::fitToContent() {
  layout()->activate();
  const int needed = view_->hasHeightForWidth() ? view_->heightForWidth(SettingsView::kWidth)
                                                : view_->sizeHint().height();
  setFixedSize(SettingsView::kWidth, std::max(kContentHeight, needed));
}

void openSettings(std::unique_ptr<SettingsWindow>& settingsWindow, AppState& state,
                  std::function<QString()> flagFailure, std::function<bool()> driverRunning,
                  std::function<bool()> hotkeyUnavailable) {
  if (!settingsWindow) {
    settingsWindow = std::make_unique<SettingsWindow>(state);
    settingsWindow->view()->flagFailure = std::move(flagFailure);
    settingsWindow->view()->driverRunning = std::move(driverRunning);
    settingsWindow->view()->hotkeyUnavailable = std::move(hotkeyUnavailable);
    settingsWindow->view()->refresh();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) {
      QRect frame(QPoint(0, 0), settingsWindow->size());
      frame.moveCenter(screen->availableGeometry().center());
      settingsWindow->move(frame.topLeft());
    }
  }
  // Back from the task bar too: shown normal (not minimised), raised and active.
  settingsWindow->setWindowState(settingsWindow->windowState() & ~Qt::WindowMinimized);
  settingsWindow->show();
  settingsWindow->raise();
  settingsWindow->activateWindow();
  // A question still waiting for its answer (the driver explanation) stays in sight, above it.
  UiSeams::keepWaitingDialogAbove(*settingsWindow);
}
