// Feeds arbitrary text as a sequence of device records straight to the device source's property
// parsing and its event bookkeeping. The text is what the kernel sends for the HID devices: records
// separated by an empty line, each "NAME=value" lines (ACTION, DEVPATH, DRIVER, HID_ID, HID_NAME,
// HID_PHYS, MODALIAS, SEQNUM, ...). A record without ACTION is a device found by the enumeration,
// bound when it has DRIVER.
//
// Checked against a plain reading: the interface identity (the hexadecimal number after the last
// "." of the device name, else a hash of the path), "Product" (HID_NAME when not empty), "VendorID"
// and "ProductID" (the 2nd and 3rd of exactly three HID_ID fields, each 1 to 8 hexadecimal digits);
// and the reports: present interfaces follow bind/unbind/remove (and bound enumerated devices)
// exactly, an interface is never reported present twice under different properties without a
// removal in between, and a removal names what was reported.

#include <QByteArrayView>
#include <QString>
#include <QVarLengthArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include "UdevHIDSource.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "device_properties_fuzz: %s\n", what);
  std::abort();
}

std::optional<quint32> hex32(QByteArrayView text) {
  if (text.isEmpty() || text.size() > 8) return std::nullopt;
  quint32 value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<quint32>(digit);
  }
  return value;
}

// One record: the properties the device source and the event bookkeeping look at. A name given
// twice counts with its last value; `action`, `driver` are null when the record has none.
struct Record {
  QByteArrayView action, devpath, driver, hidId, hidName;

  static Record read(QByteArrayView text) {
    Record r;
    while (!text.isEmpty()) {
      qsizetype end = text.indexOf('\n');
      if (end < 0) end = text.size();
      const QByteArrayView line = text.first(end);
      text = text.sliced(end < text.size() ? end + 1 : end);
      const qsizetype eq = line.indexOf('=');
      if (eq <= 0) continue;
      const QByteArrayView name = line.first(eq);
      // Never null, so that a present but empty value differs from an absent one.
      const QByteArrayView value(line.data() + eq + 1, line.size() - eq - 1);
      if (name == "ACTION") r.action = value;
      else if (name == "DEVPATH") r.devpath = value;
      else if (name == "DRIVER") r.driver = value;
      else if (name == "HID_ID") r.hidId = value;
      else if (name == "HID_NAME") r.hidName = value;
    }
    return r;
  }
};

// The last `c` in `v`, or -1. Qt 6.8's own search reads a byte of an empty view, here the byte
// after the input.
qsizetype lastIn(QByteArrayView v, char c) { return v.isEmpty() ? -1 : v.lastIndexOf(c); }

// The plain reading of one record.
struct Reading {
  quint64 identity = 0;
  std::optional<QString> name;
  std::optional<quint32> vendor;
  std::optional<quint32> product;

  explicit Reading(const Record& r) {
    const QByteArrayView sysname = r.devpath.sliced(lastIn(r.devpath, '/') + 1);
    const qsizetype dot = lastIn(sysname, '.');
    const auto number = dot >= 0 ? hex32(sysname.sliced(dot + 1)) : std::nullopt;
    identity = number ? *number
                      : static_cast<quint64>(std::hash<std::string_view>{}(
                            std::string_view(r.devpath.data(), static_cast<size_t>(r.devpath.size()))));
    if (!r.hidName.isEmpty()) name = QString::fromUtf8(r.hidName);
    // Exactly three fields.
    qsizetype colons[3] = {-1, -1, -1};
    int count = 0;
    for (qsizetype i = 0; i < r.hidId.size() && count < 3; ++i) {
      if (r.hidId[i] == ':') colons[count++] = i;
    }
    if (count == 2) {
      vendor = hex32(r.hidId.sliced(colons[0] + 1, colons[1] - colons[0] - 1));
      product = hex32(r.hidId.sliced(colons[1] + 1));
    }
  }

  bool matches(const HIDInterfaceRef& ref) const {
    if (ref.identity != identity) return false;
    if (ref.properties.size() != (name ? 1 : 0) + (vendor ? 1 : 0) + (product ? 1 : 0)) return false;
    const auto p = ref.properties.constFind(QStringLiteral("Product"));
    if (name && (p == ref.properties.cend() || p->toString() != *name)) return false;
    const auto v = ref.properties.constFind(QStringLiteral("VendorID"));
    if (vendor && (v == ref.properties.cend() || v->typeId() != QMetaType::ULongLong || v->toULongLong() != *vendor)) {
      return false;
    }
    const auto d = ref.properties.constFind(QStringLiteral("ProductID"));
    if (product && (d == ref.properties.cend() || d->typeId() != QMetaType::ULongLong || d->toULongLong() != *product)) {
      return false;
    }
    return true;
  }
};

// Interfaces by identity. An input names only a few, so a short list kept on the stack beats a
// tree (and its allocation per node).
class Interfaces {
 public:
  const HIDInterfaceRef* find(quint64 identity) const {
    const qsizetype i = indexOf(identity);
    return i < 0 ? nullptr : &items_[i];
  }
  bool contains(quint64 identity) const { return indexOf(identity) >= 0; }
  void set(const HIDInterfaceRef& ref) {
    const qsizetype i = indexOf(ref.identity);
    if (i < 0) {
      items_.append(ref);
    } else {
      items_[i] = ref;
    }
  }
  void erase(quint64 identity) {
    const qsizetype i = indexOf(identity);
    if (i >= 0) items_.remove(i);
  }
  qsizetype size() const { return items_.size(); }
  const HIDInterfaceRef* begin() const { return items_.cbegin(); }
  const HIDInterfaceRef* end() const { return items_.cend(); }

 private:
  qsizetype indexOf(quint64 identity) const {
    for (qsizetype i = 0; i < items_.size(); ++i) {
      if (items_[i].identity == identity) return i;
    }
    return -1;
  }

  QVarLengthArray<HIDInterfaceRef, 16> items_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  Interfaces reported;  // what the reports say is present
  Interfaces expected;  // what the reading of the events says is present
  HIDUeventTracker tracker(
      [&](const HIDInterfaceRef& d) {
        if (reported.contains(d.identity)) fail("reported present twice without a removal");
        reported.set(d);
      },
      [&](const HIDInterfaceRef& d) {
        const HIDInterfaceRef* present = reported.find(d.identity);
        if (!present) fail("a removal of an interface not reported present");
        if (present->properties != d.properties) fail("a removal names other properties than the arrival");
        reported.erase(d.identity);
      });

  // Records are separated by an empty line.
  for (bool last = false; !last;) {
    qsizetype end = text.indexOf("\n\n");
    last = end < 0;
    if (last) end = text.size();
    const Record record = Record::read(text.first(end));
    if (!last) text = text.sliced(end + 2);

    const QByteArrayView sysname = record.devpath.sliced(lastIn(record.devpath, '/') + 1);
    const HIDInterfaceRef ref = hidInterfaceFromUdev(sysname, record.devpath, record.hidId, record.hidName);
    const Reading want(record);
    if (!want.matches(ref)) fail("identity or properties differ from the reading of the record");

    if (record.action.isNull()) {
      const bool bound = !record.driver.isNull();
      tracker.enumerated(ref, bound);
      if (bound) expected.set(ref);
    } else {
      tracker.event(record.action, ref);
      if (record.action == "bind") expected.set(ref);
      if (record.action == "unbind" || record.action == "remove") expected.erase(want.identity);
    }

    // The interface this record is about.
    const HIDInterfaceRef* r = reported.find(want.identity);
    const HIDInterfaceRef* e = expected.find(want.identity);
    if (!r != !e || (r && r->properties != e->properties)) {
      fail("the interface's presence differs from the reading of the events");
    }
  }

  if (reported.size() != expected.size()) fail("present interfaces differ from the reading of the events");
  for (const HIDInterfaceRef& d : expected) {
    const HIDInterfaceRef* present = reported.find(d.identity);
    if (!present || present->properties != d.properties) fail("a present interface differs");
  }
  return 0;
}
