// The process's peak resident set, and starting it again, for the benchmarks' memory figures.
#pragma once

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace lumo::bench {

// VmHWM in KiB; 0 when the kernel does not say.
inline long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Freed heap goes back to the system first, so the next peak is the growth of what follows.
inline void ResetPeakRss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace lumo::bench
