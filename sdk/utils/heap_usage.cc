#include "sdk/utils/heap_usage.h"

#include <malloc.h>

#include <cstdint>

// jemalloc's control interface, present only when the program is linked with jemalloc.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace tcd {
namespace {

size_t JemallocStat(const char* name) {
  size_t value = 0;
  size_t len = sizeof value;
  return mallctl(name, &value, &len, nullptr, 0) == 0 ? value : 0;
}

}  // namespace

HeapUsage CurrentHeapUsage() {
  HeapUsage usage;
  if (mallctl != nullptr) {
    // Statistics are a snapshot taken when the epoch advances.
    uint64_t epoch = 1;
    size_t len = sizeof epoch;
    if (mallctl("epoch", &epoch, &len, &epoch, len) == 0) {
      usage.allocator = "jemalloc";
      usage.in_use = JemallocStat("stats.allocated");
      const size_t resident = JemallocStat("stats.resident");
      usage.held_free = resident > usage.in_use ? resident - usage.in_use : 0;
      usage.mapped = JemallocStat("stats.mapped");
      return usage;
    }
  }
  const struct mallinfo2 mi = mallinfo2();
  usage.allocator = "glibc";
  // Blocks large enough to be mapped on their own are counted apart from the arenas.
  usage.in_use = mi.uordblks + mi.hblkhd;
  usage.held_free = mi.fordblks;
  usage.mapped = mi.arena + mi.hblkhd;
  return usage;
}

}  // namespace tcd
