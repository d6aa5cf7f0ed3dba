// Compiled without RTTI: it subclasses a V8 class and V8 is built without RTTI.
#include "internal/service/script/array_buffer_budget.h"

#include <v8.h>

namespace tcd::script {

// Counts the bytes as used only if they still fit, even when threads race: a failed exchange
// reloads used and the test runs again.
bool ArrayBufferBudget::TryReserve(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  const size_t limit = this->limit();
  do {
    // Tested in this order so that limit - bytes cannot wrap below zero. With limit 100 and used
    // 70, 30 bytes fit and 31 do not.
    if (bytes > limit || used > limit - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool ArrayBufferBudget::HasRoom(size_t bytes) const {
  const size_t used = used_.load(std::memory_order_relaxed);
  const size_t limit = this->limit();
  return bytes <= limit && used <= limit - bytes;
}

namespace {

class BudgetAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit BudgetAllocator(ArrayBufferBudget* budget)
      : budget_(budget), inner_(v8::ArrayBuffer::Allocator::NewDefaultAllocator()) {}

  void* Allocate(size_t length) override {
    if (!budget_->TryReserve(length)) return nullptr;
    void* data = inner_->Allocate(length);
    // The reservation is returned when the inner allocator fails, or the budget would shrink for
    // good.
    if (data == nullptr) budget_->Release(length);
    return data;
  }

  void* AllocateUninitialized(size_t length) override {
    if (!budget_->TryReserve(length)) return nullptr;
    void* data = inner_->AllocateUninitialized(length);
    if (data == nullptr) budget_->Release(length);
    return data;
  }

  // The length must equal the one allocated, or the count drifts from the real total.
  void Free(void* data, size_t length) override {
    inner_->Free(data, length);
    budget_->Release(length);
  }

 private:
  ArrayBufferBudget* budget_;
  std::unique_ptr<v8::ArrayBuffer::Allocator> inner_;
};

}  // namespace

void BudgetAllocatorDeleter::operator()(void* allocator) const {
  // Casts back to the same base type that NewBudgetAllocator stored.
  delete static_cast<v8::ArrayBuffer::Allocator*>(allocator);
}

BudgetAllocatorPtr NewBudgetAllocator(ArrayBufferBudget* budget) {
  // Stored as the base class pointer so that callers can hand it to CreateParams directly.
  return BudgetAllocatorPtr(static_cast<v8::ArrayBuffer::Allocator*>(new BudgetAllocator(budget)));
}

}  // namespace tcd::script
