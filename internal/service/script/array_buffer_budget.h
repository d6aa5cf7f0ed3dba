#pragma once
// The ArrayBuffer memory of one isolate. V8 does not count ArrayBuffer contents against the heap
// limit, so without a budget a script could exhaust the process's memory through Buffers alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace v8 {
class ArrayBuffer;
}

namespace tcd::script {

class ArrayBufferBudget {
 public:
  explicit ArrayBufferBudget(size_t limit) : limit_(limit) {}

  // Reserves `bytes`; false when that would pass the limit.
  bool TryReserve(size_t bytes);
  void Release(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Whether `bytes` more would fit right now (no reservation).
  bool HasRoom(size_t bytes) const;
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // Moves the limit by `delta` bytes (a pool isolate's grows with its runtimes).
  void AddLimit(ptrdiff_t delta) {
    limit_.fetch_add(static_cast<size_t>(delta), std::memory_order_relaxed);
  }

 private:
  std::atomic<size_t> limit_;
  // Backing stores may be freed on V8's background threads.
  std::atomic<size_t> used_{0};
};

// An allocator for v8::Isolate::CreateParams that refuses allocations beyond `budget`; a refused
// allocation surfaces in the script as a RangeError after V8 retried with a garbage collection.
// Returned as the opaque base so that this header stays free of V8 class definitions.
struct BudgetAllocatorDeleter {
  void operator()(void* allocator) const;
};
using BudgetAllocatorPtr = std::unique_ptr<void, BudgetAllocatorDeleter>;
// The result is a v8::ArrayBuffer::Allocator*; `budget` must outlive it.
BudgetAllocatorPtr NewBudgetAllocator(ArrayBufferBudget* budget);

}  // namespace tcd::script
