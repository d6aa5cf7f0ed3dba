#pragma once
// One V8 isolate with its limits. Runtimes (contexts, see ScriptVM) that are only ever used by one
// task at a time share one; every use of it holds its v8::Locker.

#include <v8.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "internal/service/script/array_buffer_budget.h"
#include "sdk/utils/errors.h"

namespace tcd::script {

struct ScriptLimits {
  // Old-generation heap of the isolate; a script that passes it is interrupted.
  size_t heap_bytes = size_t{128} << 20;
  // ArrayBuffer contents (Buffers) of the isolate; allocations beyond it fail in the script.
  size_t array_buffer_bytes = size_t{128} << 20;
};

class ScriptIsolate {
 public:
  // Creates an isolate (from the library snapshot when there is one), counted against the
  // process's isolate limit; the limit gives an error, never a process exit.
  [[nodiscard]] static Error New(const ScriptLimits& limits, std::shared_ptr<ScriptIsolate>* out);

  ScriptIsolate(const ScriptIsolate&) = delete;
  ScriptIsolate& operator=(const ScriptIsolate&) = delete;
  ~ScriptIsolate();

  v8::Isolate* isolate() const { return isolate_; }
  // The ScriptIsolate of an isolate created by New.
  static ScriptIsolate* From(v8::Isolate* isolate);

  // Stops the running script call with an uncatchable interrupt that carries `err`: no catch or
  // finally of the script runs, and the outermost call returns `err`. The first interrupt of a
  // call is the one reported. Call from a native function under the isolate's lock.
  void Interrupt(Error err);

  // Runs script code under the caller's Locker and context: `run` returns the result, empty on an
  // exception. Turns an exception into its error and an interrupt into the carried error; the
  // outermost call clears the interrupt so that the isolate stays usable, runs the microtasks and
  // pumps V8's tasks for this isolate.
  [[nodiscard]] Error Call(v8::Local<v8::Context> context,
                           const std::function<v8::MaybeLocal<v8::Value>()>& run,
                           v8::Local<v8::Value>* out);

  // Whether `bytes` more ArrayBuffer memory fits the budget, after a full collection if needed.
  bool ReserveArrayBufferRoom(size_t bytes);

 private:
  ScriptIsolate() = default;
  static size_t NearHeapLimit(void* data, size_t current_heap_limit, size_t initial_heap_limit);
  Error TakeInterrupt();

  v8::Isolate* isolate_ = nullptr;
  std::unique_ptr<ArrayBufferBudget> budget_;
  BudgetAllocatorPtr allocator_;
  // Under the isolate's lock.
  Error interrupt_;
  int depth_ = 0;
};

}  // namespace tcd::script
