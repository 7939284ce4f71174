#pragma once

// The one Qt application object of an application benchmark, made at its first use and kept for
// the process's life (Qt allows one, and the benchmarks' event loops need it).

#include <QCoreApplication>

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "trevlo-bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}
