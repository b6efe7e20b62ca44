// The peak resident memory of this process, for the benchmarks that compare it with a bound.
// Linux only: it reads /proc/self/status. Safe from any thread.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace zevu::bench {

// VmHWM in KiB, or -1 when it cannot be read.
inline long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace zevu::bench
