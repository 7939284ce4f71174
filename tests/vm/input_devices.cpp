// input-devices: the kernel's list of input devices (/proc/bus/input/devices), one line per device:
//   bus=<hex> vendor=<hex> product=<hex> rel_xy=<0|1> buttons=<l r m present, e.g. lrm> sysfs=<path> name=<name>
// rel_xy is 1 when the device reports relative X and Y; buttons names which of BTN_LEFT, BTN_RIGHT
// and BTN_MIDDLE it has ("-" for none). Devices made through uinput have a sysfs path under
// /devices/virtual/input/.

#include <linux/input-event-codes.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vm_tool.h"

namespace trevlo::vmtool {
namespace {

struct Device {
  std::string bus, vendor, product, name, sysfs;
  std::vector<unsigned long long> key, rel;  // bitmap words, least significant first
};

// "B: KEY=70000 0 0 0 0" lists 64-bit words, most significant first.
std::vector<unsigned long long> parseBitmap(const std::string& words) {
  std::vector<unsigned long long> out;
  std::istringstream in(words);
  std::string w;
  while (in >> w) out.insert(out.begin(), std::stoull(w, nullptr, 16));
  return out;
}

bool hasBit(const std::vector<unsigned long long>& bits, unsigned bit) {
  const size_t word = bit / 64;
  return word < bits.size() && ((bits[word] >> (bit % 64)) & 1ULL);
}

std::string field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

void print(const Device& d) {
  std::string buttons;
  if (hasBit(d.key, BTN_LEFT)) buttons += 'l';
  if (hasBit(d.key, BTN_RIGHT)) buttons += 'r';
  if (hasBit(d.key, BTN_MIDDLE)) buttons += 'm';
  if (buttons.empty()) buttons.push_back('-');
  const bool relXY = hasBit(d.rel, REL_X) && hasBit(d.rel, REL_Y);
  std::printf("bus=%s vendor=%s product=%s rel_xy=%d buttons=%s sysfs=%s name=%s\n", d.bus.c_str(), d.vendor.c_str(),
              d.product.c_str(), relXY ? 1 : 0, buttons.c_str(), d.sysfs.c_str(), d.name.c_str());
}

}  // namespace

int inputDevices(int, char**) {
  std::ifstream in("/proc/bus/input/devices");
  if (!in) {
    std::perror("input-devices: /proc/bus/input/devices");
    return 1;
  }
  Device d;
  bool open = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (open) print(d);
      d = Device{};
      open = false;
      continue;
    }
    open = true;
    if (line.rfind("I: ", 0) == 0) {
      d.bus = field(line, "Bus");
      d.vendor = field(line, "Vendor");
      d.product = field(line, "Product");
    } else if (line.rfind("N: Name=", 0) == 0) {
      d.name = line.substr(8);
      if (d.name.size() >= 2 && d.name.front() == '"' && d.name.back() == '"') d.name = d.name.substr(1, d.name.size() - 2);
    } else if (line.rfind("S: Sysfs=", 0) == 0) {
      d.sysfs = line.substr(9);
    } else if (line.rfind("B: KEY=", 0) == 0) {
      d.key = parseBitmap(line.substr(7));
    } else if (line.rfind("B: REL=", 0) == 0) {
      d.rel = parseBitmap(line.substr(7));
    }
  }
  if (open) print(d);
  return 0;
}

}  // namespace trevlo::vmtool
