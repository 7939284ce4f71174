/*
 * Turns libudev's view of one subsystem's devices into HID interface records and reports their
 * arrivals and departures through HIDUeventTracker. start() creates the tracker, opens a monitor
 * on either udev's or the kernel's event stream, and begins listening before it enumerates the
 * devices already present. Each enumerated device is passed on with whether a driver is bound to
 * it. Afterwards receive() drains the monitor whenever the Qt notifier fires and passes each
 * event's action to the tracker. The tracker keeps present interfaces keyed by identity, so a
 * device seen by both the enumeration and the monitor is reported once.
 */
#include "UdevHIDSource.h"

#include <libudev.h>
#include <unistd.h>

#include <QList>
#include <functional>
#include <string_view>

#include "SystemLog.h"

namespace {

// 1 to 8 hexadecimal digits and nothing else (no sign, prefix or spaces).
std::optional<quint32> parseHex32(QByteArrayView text) {
  // At most 8 digits, so value * 16 + digit never overflows 32 bits; "000A" gives 10, "1F" gives 1
  // then 1 * 16 + 15 = 31.
  if (text.isEmpty() || text.size() > 8) return std::nullopt;
  quint32 value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<quint32>(digit);
  }
  return value;
}

HIDInterfaceRef interfaceOf(udev_device* device) {
  return hidInterfaceFromUdev(udev_device_get_sysname(device), udev_device_get_syspath(device),
                              udev_device_get_property_value(device, "HID_ID"),
                              udev_device_get_property_value(device, "HID_NAME"));
}

}  // namespace

// An unbound device is skipped here; the monitor, already listening, reports it when its "bind"
// event comes.
void HIDUeventTracker::enumerated(const HIDInterfaceRef& ref, bool bound) {
  if (bound) arrive(ref);
}

void HIDUeventTracker::event(QByteArrayView action, const HIDInterfaceRef& ref) {
  if (action == "bind") {
    arrive(ref);
  } else if (action == "unbind" || action == "remove") {
    leave(ref);
  }
}

// The same identity with equal properties is a duplicate and is dropped; with other properties,
// the earlier record is reported removed before the new one is reported matched.
void HIDUeventTracker::arrive(const HIDInterfaceRef& ref) {
  const auto it = present_.find(ref.identity);
  if (it != present_.end()) {
    if (it->second.properties == ref.properties) return;
    const HIDInterfaceRef earlier = it->second;
    present_.erase(it);
    if (removed_) removed_(earlier);
  }
  present_.emplace(ref.identity, ref);
  if (matched_) matched_(ref);
}

// An unknown identity is ignored, so "unbind" followed by "remove" gives only one removal.
void HIDUeventTracker::leave(const HIDInterfaceRef& ref) {
  const auto it = present_.find(ref.identity);
  if (it == present_.end()) return;
  const HIDInterfaceRef earlier = it->second;
  present_.erase(it);
  if (removed_) removed_(earlier);
}

HIDInterfaceRef hidInterfaceFromUdev(QByteArrayView sysname, QByteArrayView syspath, QByteArrayView hidId,
                                     QByteArrayView hidName) {
  HIDInterfaceRef ref;

  // Qt 6.8 reads a byte of an empty view when it searches it backwards: an empty name has no dot.
  const qsizetype dot = sysname.isEmpty() ? -1 : sysname.lastIndexOf('.');
  // "0003:046D:C077.000A" has its last dot before "000A", which gives identity 10; a name with no
  // dot or a non-hexadecimal suffix falls back to the hash of the sysfs path.
  const auto number = dot >= 0 ? parseHex32(sysname.sliced(dot + 1)) : std::nullopt;
  ref.identity = number ? *number
                        : static_cast<quint64>(std::hash<std::string_view>{}(
                              std::string_view(syspath.data(), static_cast<size_t>(syspath.size()))));

  if (!hidName.isEmpty()) ref.properties.insert(QStringLiteral("Product"), QString::fromUtf8(hidName));

  // "bus:vendor:product", each hexadecimal; anything but exactly three fields gives neither number.
  const qsizetype first = hidId.indexOf(':');
  const qsizetype second = first < 0 ? -1 : hidId.indexOf(':', first + 1);
  // For "0003:0000046D:0000C077", first is 4 and second is 13, and there is no third colon; a
  // single colon makes second -1.
  if (second >= 0 && hidId.indexOf(':', second + 1) < 0) {
    // An empty field, as in "0003::C077", fails parseHex32, so VendorID is left out while
    // ProductID can still be set.
    if (const auto vendor = parseHex32(hidId.sliced(first + 1, second - first - 1))) {
      ref.properties.insert(QStringLiteral("VendorID"), qulonglong(*vendor));
    }
    if (const auto product = parseHex32(hidId.sliced(second + 1))) {
      ref.properties.insert(QStringLiteral("ProductID"), qulonglong(*product));
    }
  }
  return ref;
}

UdevHIDSource::UdevHIDSource(QByteArray subsystem, Events events) : subsystem_(std::move(subsystem)), events_(events) {}

UdevHIDSource::~UdevHIDSource() {
  // The notifier goes first, so no wake-up can reach receive() after the monitor is released.
  notifier_.reset();
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

// Only checks whether udev's control socket path exists.
bool UdevHIDSource::udevDaemonRunning() { return ::access("/run/udev/control", F_OK) == 0; }

void UdevHIDSource::start(Handler matched, Handler removed) {
  tracker_ = std::make_unique<HIDUeventTracker>(std::move(matched), std::move(removed));
  udev_ = udev_new();
  if (!udev_) {
    systemLog(QStringLiteral("trevlo: udev is unavailable; input devices are not watched"));
    return;
  }

  // The monitor is listening before the enumeration, so nothing that arrives in between is lost;
  // an interface seen by both is reported once.
  kernelEvents_ = events_ == Events::kernel || (events_ == Events::automatic && !udevDaemonRunning());
  monitor_ = udev_monitor_new_from_netlink(udev_, kernelEvents_ ? "kernel" : "udev");
  if (monitor_ && udev_monitor_filter_add_match_subsystem_devtype(monitor_, subsystem_.constData(), nullptr) >= 0 &&
      udev_monitor_enable_receiving(monitor_) >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(monitor_), QSocketNotifier::Read);
    // The notifier is the connection's context, so the lambda is dropped together with it.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { receive(); });
  } else {
    systemLog(QStringLiteral("trevlo: cannot listen for input device events; only the devices present at start are listed"));
  }

  udev_enumerate* enumerate = udev_enumerate_new(udev_);
  if (!enumerate) return;
  udev_enumerate_add_match_subsystem(enumerate, subsystem_.constData());
  udev_enumerate_scan_devices(enumerate);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    if (udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry))) {
      tracker_->enumerated(interfaceOf(device), udev_device_get_driver(device) != nullptr);
      udev_device_unref(device);
    }
  }
  udev_enumerate_unref(enumerate);
}

void UdevHIDSource::receive() {
  // The socket is non-blocking: take everything that is queued, then wait for the next wake-up.
  while (udev_device* device = udev_monitor_receive_device(monitor_)) {
    const char* action = udev_device_get_action(device);
    const char* subsystem = udev_device_get_subsystem(device);
    // Events without an action or subsystem, or from another subsystem, are released without
    // reaching the tracker.
    if (action && subsystem && subsystem_ == subsystem) tracker_->event(action, interfaceOf(device));
    udev_device_unref(device);
  }
}
