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

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "UdevHIDSource.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "device_properties_fuzz: %s\n", what);
  std::abort();
}

std::optional<quint32> hex32(const QByteArray& text) {
  if (text.isEmpty() || text.size() > 8) return std::nullopt;
  quint32 value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<quint32>(digit);
  }
  return value;
}

// The plain reading of one record.
struct Reading {
  quint64 identity = 0;
  std::optional<QByteArray> name;
  std::optional<quint32> vendor;
  std::optional<quint32> product;

  bool matches(const HIDInterfaceRef& ref) const {
    if (ref.identity != identity) return false;
    if (ref.properties.size() != (name ? 1 : 0) + (vendor ? 1 : 0) + (product ? 1 : 0)) return false;
    const auto p = ref.properties.constFind("Product");
    if (name && (p == ref.properties.cend() || p->toString() != QString::fromUtf8(*name))) return false;
    const auto v = ref.properties.constFind("VendorID");
    if (vendor && (v == ref.properties.cend() || v->typeId() != QMetaType::ULongLong || v->toULongLong() != *vendor)) {
      return false;
    }
    const auto d = ref.properties.constFind("ProductID");
    if (product && (d == ref.properties.cend() || d->typeId() != QMetaType::ULongLong || d->toULongLong() != *product)) {
      return false;
    }
    return true;
  }
};

Reading reference(const QByteArray& sysname, const QByteArray& syspath, const QMap<QByteArray, QByteArray>& p) {
  Reading r;
  const qsizetype dot = sysname.lastIndexOf('.');
  const auto number = dot >= 0 ? hex32(sysname.mid(dot + 1)) : std::nullopt;
  r.identity = number ? *number : static_cast<quint64>(std::hash<std::string>{}(syspath.toStdString()));
  const QByteArray name = p.value(QByteArrayLiteral("HID_NAME"));
  if (!name.isEmpty()) r.name = name;
  const QList<QByteArray> fields = p.value(QByteArrayLiteral("HID_ID")).split(':');
  if (fields.size() == 3) {
    r.vendor = hex32(fields[1]);
    r.product = hex32(fields[2]);
  }
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  std::map<quint64, HIDInterfaceRef> reported;  // what the reports say is present
  std::map<quint64, HIDInterfaceRef> expected;  // what the reading of the events says is present
  HIDUeventTracker tracker(
      [&](const HIDInterfaceRef& d) {
        if (reported.count(d.identity)) fail("reported present twice without a removal");
        reported.emplace(d.identity, d);
      },
      [&](const HIDInterfaceRef& d) {
        const auto it = reported.find(d.identity);
        if (it == reported.end()) fail("a removal of an interface not reported present");
        if (it->second.properties != d.properties) fail("a removal names other properties than the arrival");
        reported.erase(it);
      });

  // Records are separated by an empty line. The pieces point into the input (no copies).
  const char* const begin = text.constData();
  qsizetype start = 0;
  QMap<QByteArray, QByteArray> properties;
  while (start <= text.size()) {
    qsizetype end = text.indexOf("\n\n", start);
    if (end < 0) end = text.size();

    properties.clear();
    for (qsizetype line = start; line < end;) {
      qsizetype next = text.indexOf('\n', line);
      if (next < 0 || next > end) next = end;
      const qsizetype eq = text.indexOf('=', line);
      if (eq > line && eq < next) {
        properties.insert(QByteArray::fromRawData(begin + line, eq - line),
                          QByteArray::fromRawData(begin + eq + 1, next - eq - 1));
      }
      line = next + 1;
    }
    start = end + 2;

    const QByteArray syspath = properties.value(QByteArrayLiteral("DEVPATH"));
    const QByteArray sysname = syspath.mid(syspath.lastIndexOf('/') + 1);

    const HIDInterfaceRef ref = hidInterfaceFromUdev(sysname, syspath, properties);
    const Reading want = reference(sysname, syspath, properties);
    if (!want.matches(ref)) fail("identity or properties differ from the reading of the record");

    const auto action = properties.constFind(QByteArrayLiteral("ACTION"));
    if (action == properties.cend()) {
      const bool bound = properties.contains(QByteArrayLiteral("DRIVER"));
      tracker.enumerated(ref, bound);
      if (bound) expected[want.identity] = ref;
    } else {
      tracker.event(*action, ref);
      if (*action == "bind") expected[want.identity] = ref;
      if (*action == "unbind" || *action == "remove") expected.erase(want.identity);
    }

    // The interface this record is about.
    const auto r = reported.find(want.identity);
    const auto e = expected.find(want.identity);
    if ((r == reported.end()) != (e == expected.end()) ||
        (r != reported.end() && r->second.properties != e->second.properties)) {
      fail("the interface's presence differs from the reading of the events");
    }
  }

  if (reported.size() != expected.size()) fail("present interfaces differ from the reading of the events");
  for (const auto& [identity, d] : expected) {
    const auto it = reported.find(identity);
    if (it == reported.end() || it->second.properties != d.properties) fail("a present interface differs");
  }
  return 0;
}
