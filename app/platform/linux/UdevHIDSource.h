#pragma once

#include <QByteArray>
#include <QMap>
#include <QSocketNotifier>
#include <memory>
#include <optional>

#include "HIDDeviceSource.h"

struct udev;
struct udev_device;
struct udev_monitor;

// HID interfaces on Linux through libudev: every device of the subsystem "hid" (one per HID
// interface, keyboards and touchpads included), the present ones enumerated at start, then the
// arrivals and removals from a udev monitor whose socket is watched by the Qt event loop.
//
// Where udev's daemon runs, its events are used (they come after the udev rules have run). Where
// none runs (containers, minimal systems), the monitor listens to the kernel's own uevents instead,
// so devices are still seen.
class UdevHIDSource final : public HIDDeviceSource {
 public:
  enum class Events { automatic, udevDaemon, kernel };

  // `subsystem` is "hid" for the application; tests may watch another one.
  explicit UdevHIDSource(QByteArray subsystem = QByteArrayLiteral("hid"), Events events = Events::automatic);
  ~UdevHIDSource() override;
  UdevHIDSource(const UdevHIDSource&) = delete;
  UdevHIDSource& operator=(const UdevHIDSource&) = delete;

  void start(Handler matched, Handler removed) override;

  // Whether the udev daemon is running on this machine.
  static bool udevDaemonRunning();
  // The event stream chosen by `start`: true when the kernel's own uevents are used.
  bool usesKernelEvents() const { return kernelEvents_; }

 private:
  void receive();
  void report(udev_device* device, const Handler& handler) const;

  QByteArray subsystem_;
  Events events_;
  bool kernelEvents_ = false;
  Handler matched_;
  Handler removed_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// The interface record of one HID device as udev describes it:
//  - identity: the kernel's HID device number, the hexadecimal suffix of the device name
//    ("0003:046D:C077.000A" gives 10), unique per boot; a name without one falls back to a hash
//    of the sysfs path;
//  - "Product": HID_NAME as UTF-8 text, absent when HID_NAME is missing or empty;
//  - "VendorID", "ProductID": the second and third fields of HID_ID ("0003:0000046D:0000C077",
//    hexadecimal), each absent when missing or not a hexadecimal 32-bit number.
HIDInterfaceRef hidInterfaceFromUdev(const QByteArray& sysname, const QByteArray& syspath,
                                     const QMap<QByteArray, QByteArray>& properties);
