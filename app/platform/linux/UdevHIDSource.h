#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QSocketNotifier>
#include <map>
#include <memory>
#include <optional>

#include "HIDDeviceSource.h"

struct udev;
struct udev_device;
struct udev_monitor;

// What the device source makes of the devices of its subsystem, as the enumeration at start finds
// them and as their uevents come: an interface is present while a driver is bound to it.
//
// An interface arrives with its "bind" event, not its "add" event, because some drivers rename the
// device while they bind to it (a wireless receiver's first driver names a child device
// generically, the next one gives it its real name during probe): "add" carries the first name,
// "bind", sysfs and so the enumeration carry the final one. Taking the arrival from "bind" gives a
// device the same key whether it was there at launch or plugged in later. It leaves with "unbind"
// or "remove", whichever comes first. An interface reported again with other properties (the
// enumeration caught it in the middle of its probe) is first reported removed, so the monitor never
// keeps it under its earlier key.
class HIDUeventTracker {
 public:
  using Handler = HIDDeviceSource::Handler;

  HIDUeventTracker(Handler matched, Handler removed) : matched_(std::move(matched)), removed_(std::move(removed)) {}

  // A device found by the enumeration; `bound`: a driver is bound to it.
  void enumerated(const HIDInterfaceRef& ref, bool bound);
  // One uevent ("add", "bind", "change", "unbind", "remove", ...).
  void event(QByteArrayView action, const HIDInterfaceRef& ref);

 private:
  void arrive(const HIDInterfaceRef& ref);
  void leave(const HIDInterfaceRef& ref);

  Handler matched_;
  Handler removed_;
  std::map<quint64, HIDInterfaceRef> present_;
};

// HID interfaces on Linux through libudev: every device of the subsystem "hid" (one per HID
// interface, keyboards and touchpads included), the present ones enumerated at start, then the
// arrivals and removals from a udev monitor whose socket is watched by the Qt event loop (see
// HIDUeventTracker for which events count).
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

  QByteArray subsystem_;
  Events events_;
  bool kernelEvents_ = false;
  std::unique_ptr<HIDUeventTracker> tracker_;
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
// A property udev does not have is passed empty.
HIDInterfaceRef hidInterfaceFromUdev(QByteArrayView sysname, QByteArrayView syspath, QByteArrayView hidId,
                                     QByteArrayView hidName);
