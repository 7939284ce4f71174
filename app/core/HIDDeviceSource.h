#pragma once

#include <QVariantMap>
#include <QtGlobal>
#include <functional>

// One HID interface as a device source reports it.
//
// `identity` tells the present interfaces apart (stable while the interface is present, unique
// among present interfaces). `properties` holds what the platform knows of the device under the
// names "Product" (text), "VendorID" and "ProductID" (numbers); any of them may be missing or of
// another type, and the monitor falls back for each on its own.
struct HIDInterfaceRef {
  quint64 identity = 0;
  QVariantMap properties;
};

// The platform's HID device events: the two the monitor needs, on the main thread.
class HIDDeviceSource {
 public:
  using Handler = std::function<void(const HIDInterfaceRef&)>;

  virtual ~HIDDeviceSource() = default;

  // Reports every interface present now through `matched`, then every later arrival through
  // `matched` and every removal through `removed`, each on the main thread from the event loop.
  // Called once. The handlers are never called after the source is destroyed.
  virtual void start(Handler matched, Handler removed) = 0;
};
