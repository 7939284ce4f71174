#pragma once

// Small tools run inside the test guests: the real-kernel stage's (a Debian kernel under qemu,
// busybox as the only userland) and the booted package's (tests/booted_package), which builds
// them from the same sources. One static binary holds them all; the first argument picks the tool.

#include <chrono>
#include <string>

namespace trevlo::vmtool {

int uhidMouse(int argc, char** argv);
int ueventListen(int argc, char** argv);
int inputDevices(int argc, char** argv);
int vhidClient(int argc, char** argv);
int tscKhz(int argc, char** argv);
int touchpad(int argc, char** argv);
int grabbed(int argc, char** argv);
int pointer(int argc, char** argv);
int flagWatch(int argc, char** argv);

// Milliseconds left until the deadline, never negative.
inline int msLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// SIGTERM and SIGINT blocked and readable on the returned descriptor (a signalfd), so that a tool
// waiting in poll() ends cleanly on them; -1 on failure.
int stopSignals();

// Writes all of the buffer or returns false.
bool writeAll(int fd, const void* data, size_t size);

// The event node's name (eventN) of a device just made through uinput on `fd`; empty if none
// appears within 5 seconds.
std::string eventName(int fd);

}  // namespace trevlo::vmtool
