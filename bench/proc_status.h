#pragma once
// Figures of this process from /proc/self/status.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tcd::bench {

// A "kB" line of /proc/self/status ("VmRSS:", "VmHWM:", ...) in MB; 0 when absent.
inline double StatusMegabytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atof(line.c_str() + n + 1) / 1024.0;
  }
  return 0;
}

}  // namespace tcd::bench
