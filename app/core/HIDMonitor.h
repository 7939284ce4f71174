#pragma once

#include <QCollator>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "HIDDeviceInfo.h"
#include "HIDDeviceSource.h"

// Watches every HID interface that comes and goes and publishes the sorted list of user-visible
// devices: interfaces grouped under their device key, every device seen since launch kept, and a
// disconnection reported only after `disconnectGrace` seconds without the device coming back.
// Main thread only.
class HIDMonitor : public QObject {
 public:
  using SourceFactory = std::function<std::unique_ptr<HIDDeviceSource>()>;

  // `makeSource` builds the platform's device source when `start` runs.
  explicit HIDMonitor(SourceFactory makeSource);
  ~HIDMonitor() override;
  HIDMonitor(const HIDMonitor&) = delete;
  HIDMonitor& operator=(const HIDMonitor&) = delete;

  // Receives every published list, synchronously, on the main thread.
  std::function<void(const QList<HIDDeviceInfo>&)> onDevicesChanged;

  // Seconds a device still counts as connected after its last interface has gone.
  double disconnectGrace = 2.0;

  // Creates the device source and starts listening. Called once.
  void start();

  // "Product#VendorID:ProductID" with decimal numbers; a missing or non-text product name gives
  // the localised "device.unknown", a missing or non-numeric number gives 0.
  static QString userKey(const HIDInterfaceRef& device);
  // The "Product" text, or the localised "device.unknown".
  static QString displayName(const HIDInterfaceRef& device);

  // Stable sort: connected first, then by name, compared locale-aware and case-insensitively.
  void sortForDisplay(QList<HIDDeviceInfo>& list) const;

 private:
  void added(const HIDInterfaceRef& device);
  void removedDevice(const HIDInterfaceRef& device);
  void scheduleDisconnect(const QString& key);
  void cancelPending(const QString& key);
  bool isConnected(const QString& key) const;
  void publish();

  SourceFactory makeSource_;
  std::unique_ptr<HIDDeviceSource> manager;
  std::map<quint64, QString> interfaceKey;      // present interface -> its device key
  std::map<QString, std::set<quint64>> present;  // device key -> its present interfaces (may be empty)
  std::map<QString, QString> names;              // every device seen since launch -> latest name
  // Disconnections waiting out the grace period: single-shot timers owned by the monitor, so a
  // pending one dies with it and never reaches a monitor that is gone.
  std::map<QString, QTimer*> pendingDisconnect;
  QCollator collator_;
};
