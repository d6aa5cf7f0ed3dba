#pragma once
// What the process's allocator holds, from whichever allocator serves malloc: jemalloc where the
// program is linked with it, glibc's otherwise.

#include <cstddef>
#include <string>

namespace tcd {

struct HeapUsage {
  // "jemalloc" or "glibc".
  std::string allocator;
  // Bytes handed out by malloc and not yet freed.
  size_t in_use = 0;
  // Bytes the allocator keeps from the system beyond those (free lists, dirty pages, arenas).
  size_t held_free = 0;
  // Bytes the allocator has mapped from the system in all.
  size_t mapped = 0;
};

HeapUsage CurrentHeapUsage();

}  // namespace tcd
