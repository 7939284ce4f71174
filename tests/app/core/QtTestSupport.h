#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QTest>

#include "HIDDeviceSource.h"

// The event loop that timers and posted tasks need, created once for the whole test program.
inline void ensureApp() {
  static int argc = 1;
  static char name[] = "trevlo-tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// A device source driven by the test: `initial` is reported at start, `arrive`/`remove` later.
class FakeSource : public HIDDeviceSource {
 public:
  explicit FakeSource(QList<HIDInterfaceRef> initial = {}, std::function<void()> onStart = {})
      : initial_(std::move(initial)), onStart_(std::move(onStart)) {}
  void start(Handler matched, Handler removed) override {
    if (onStart_) onStart_();
    matched_ = std::move(matched);
    removed_ = std::move(removed);
    for (const auto& d : initial_) matched_(d);
  }
  void arrive(const HIDInterfaceRef& d) { matched_(d); }
  void remove(const HIDInterfaceRef& d) { removed_(d); }

 private:
  QList<HIDInterfaceRef> initial_;
  std::function<void()> onStart_;
  Handler matched_, removed_;
};

inline HIDInterfaceRef hidInterface(quint64 identity, const QString& product, qulonglong vendor, qulonglong productID) {
  return {identity, {{"Product", product}, {"VendorID", vendor}, {"ProductID", productID}}};
}

inline QByteArray fileContent(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
