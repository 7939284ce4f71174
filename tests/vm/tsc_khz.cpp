// tsc-khz: the host's time-stamp counter frequency in kHz, measured against CLOCK_MONOTONIC over
// 200 ms. Run on the host: under TCG the guest's TSC is the host's, and the guest kernel, which
// cannot calibrate it on the microvm machine, is told this value (tsc_early_khz) so that its clock
// keeps real time.

#include <x86intrin.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "vm_tool.h"

namespace trevlo::vmtool {

int tscKhz(int, char**) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const unsigned long long c0 = __rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const unsigned long long c1 = __rdtsc();
  const auto t1 = clock::now();
  const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
  if (us <= 0 || c1 <= c0) return 1;
  std::printf("%.0f\n", static_cast<double>(c1 - c0) * 1000.0 / us);
  return 0;
}

}  // namespace trevlo::vmtool
