#pragma once
// The fuzz targets' property check.

#include <cstdlib>

namespace tcd::fuzz {

// A property that does not hold ends the run, which libFuzzer reports as a crash with its input.
inline void Require(bool cond) {
  if (!cond) std::abort();
}

}  // namespace tcd::fuzz
