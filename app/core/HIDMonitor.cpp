#include "HIDMonitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "L10n.h"

namespace {

// A number property as an integer; anything that is not a number counts as 0.
qlonglong numberProperty(const QVariantMap& properties, const QString& name) {
  const QVariant v = properties.value(name);
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
      return v.toLongLong();
    default:
      return 0;
  }
}

// The user's locale; the C locale would compare code points (an accented "É" after "Z"), so a
// session without a locale gets English order, which is the language-neutral one for these names.
QLocale collationLocale() {
  const QLocale locale;
  return locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : locale;
}

}  // namespace

HIDMonitor::HIDMonitor(SourceFactory makeSource) : makeSource_(std::move(makeSource)), collator_(collationLocale()) {
  collator_.setCaseSensitivity(Qt::CaseInsensitive);
}

HIDMonitor::~HIDMonitor() {
  // The source goes first so that no platform event can reach a half-destroyed monitor; the grace
  // timers are children and die with the QObject.
  manager.reset();
}

void HIDMonitor::start() {
  manager.reset();
  if (!makeSource_) return;
  manager = makeSource_();
  if (!manager) return;
  // The source is owned by the monitor and never calls back after its destruction.
  manager->start([this](const HIDInterfaceRef& d) { added(d); }, [this](const HIDInterfaceRef& d) { removedDevice(d); });
}

QString HIDMonitor::displayName(const HIDInterfaceRef& device) {
  const QVariant product = device.properties.value(QStringLiteral("Product"));
  if (product.typeId() == QMetaType::QString) return product.toString();
  return L10n::s(QStringLiteral("device.unknown"));
}

QString HIDMonitor::userKey(const HIDInterfaceRef& device) {
  return displayName(device) + QLatin1Char('#') +
         QString::number(numberProperty(device.properties, QStringLiteral("VendorID"))) + QLatin1Char(':') +
         QString::number(numberProperty(device.properties, QStringLiteral("ProductID")));
}

void HIDMonitor::added(const HIDInterfaceRef& device) {
  const QString key = userKey(device);
  interfaceKey[device.identity] = key;
  present[key].insert(device.identity);
  names[key] = displayName(device);
  cancelPending(key);
  publish();
}

void HIDMonitor::removedDevice(const HIDInterfaceRef& device) {
  const auto it = interfaceKey.find(device.identity);
  if (it == interfaceKey.end()) return;
  const QString key = it->second;
  interfaceKey.erase(it);

  const auto set = present.find(key);
  if (set != present.end()) set->second.erase(device.identity);
  if (set == present.end() || set->second.empty()) {
    scheduleDisconnect(key);
    return;
  }
  publish();
}

void HIDMonitor::cancelPending(const QString& key) {
  const auto it = pendingDisconnect.find(key);
  if (it == pendingDisconnect.end()) return;
  it->second->stop();
  it->second->deleteLater();
  pendingDisconnect.erase(it);
}

void HIDMonitor::scheduleDisconnect(const QString& key) {
  cancelPending(key);
  auto* task = new QTimer(this);
  task->setSingleShot(true);
  task->setTimerType(Qt::PreciseTimer);
  connect(task, &QTimer::timeout, this, [this, key, task] {
    const auto it = pendingDisconnect.find(key);
    if (it == pendingDisconnect.end() || it->second != task) return;
    pendingDisconnect.erase(it);
    task->deleteLater();
    publish();
  });
  pendingDisconnect[key] = task;
  const auto ms = std::chrono::milliseconds(std::llround(std::max(0.0, disconnectGrace) * 1000.0));
  task->start(ms);
}

bool HIDMonitor::isConnected(const QString& key) const {
  const auto set = present.find(key);
  if (set != present.end() && !set->second.empty()) return true;
  return pendingDisconnect.count(key) != 0;
}

void HIDMonitor::sortForDisplay(QList<HIDDeviceInfo>& list) const {
  std::stable_sort(list.begin(), list.end(), [this](const HIDDeviceInfo& a, const HIDDeviceInfo& b) {
    if (a.connected != b.connected) return a.connected;
    return collator_.compare(a.name, b.name) < 0;
  });
}

void HIDMonitor::publish() {
  QList<HIDDeviceInfo> list;
  list.reserve(static_cast<qsizetype>(names.size()));
  for (const auto& [key, name] : names) list.append(HIDDeviceInfo{key, name, isConnected(key)});
  sortForDisplay(list);
  if (onDevicesChanged) onDevicesChanged(list);
}
