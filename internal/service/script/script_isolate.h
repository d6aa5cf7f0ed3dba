#pragma once
// V8 isolates and the calls that run script code in them. The driver's runtimes (contexts, see
// ScriptVM) live in the isolates of a process-wide pool, so that a pool of a few isolates serves
// thousands of runtimes. Each pool isolate belongs to an event loop (loop::EventLoop): the thread
// that holds the loop holds the isolate, across whole batches of events. A native function that
// waits releases the isolate (ScriptIsolate::Unlocked) and hands the loop on, so that other
// runtimes of the isolate go on meanwhile. Every call runs under a time limit kept by a watchdog
// thread, and every isolate has a heap limit that stops the call that passes it.

#include <v8.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/loop/event_loop.h"
#include "internal/service/script/array_buffer_budget.h"
#include "sdk/utils/errors.h"

namespace tcd::script {

struct ScriptLimits {
  // Old-generation heap of the isolate; a script that passes it is interrupted.
  size_t heap_bytes = size_t{128} << 20;
  // ArrayBuffer contents (Buffers) of the isolate; allocations beyond it fail in the script.
  size_t array_buffer_bytes = size_t{128} << 20;
  // Added to both limits for every runtime that lives in the isolate, so that a pool isolate
  // holding many runtimes does not punish their ordinary memory as a runaway.
  size_t heap_bytes_per_runtime = 0;
  size_t array_buffer_bytes_per_runtime = 0;
  // When set, the live heap a full collection finds is held to this plus `heap_bytes_per_runtime`
  // for every runtime: a call in progress beyond it is interrupted. `heap_bytes` stays the
  // engine's own limit, set higher, so that the engine does not collect ever more often near it.
  size_t heap_bound_bytes = 0;
};

// Process-wide settings of the script engine.
struct EngineSettings {
  // Isolates of the pool; 0 takes the number of cores, and there are at least 2.
  size_t isolates = 0;
  // How long one handler call may run script code; zero or less: no limit.
  std::chrono::milliseconds timeout{10000};
  // The heap of a pool isolate beyond what its runtimes take (1 MB each): a script that
  // allocates past it is stopped, and the memory goes back to the system.
  size_t heap_limit_bytes = size_t{256} << 20;
};

// Sets the engine settings. The pool size counts only before the pool's first use; the time limit
// applies to runtimes created afterwards.
void ConfigureScriptEngine(const EngineSettings& settings);
EngineSettings ScriptEngineSettings();

// Who runs a call: a runtime, as the time limit and its closing see it.
struct CallOwner {
  // A closed owner's running call is terminated and its later calls fail.
  std::atomic<bool> closed{false};
  std::chrono::milliseconds timeout{0};
  // For the time limit's error: "表 '<table>' 的<name>执行超过 <limit>".
  std::string table;
  std::string name;
  // Set when a call of the owner was stopped at the heap limit and a full collection afterwards
  // left the isolate over its bound: the memory is held by what the runtime keeps reachable (its
  // globals), which only a new runtime gives back.
  mutable std::atomic<bool> renew{false};
};

// The state of one call that holds an isolate (script_isolate.cc).
struct CallHolder;

class ScriptIsolate {
 public:
  // Creates an isolate of its own (tests, tools, one-off runtimes).
  [[nodiscard]] static Error New(const ScriptLimits& limits, std::shared_ptr<ScriptIsolate>* out);
  // An isolate of the process-wide pool, taken in turn; the pool is made on first use and takes
  // one more isolate whenever each of its isolates holds 1,000 runtimes.
  [[nodiscard]] static Error FromPool(std::shared_ptr<ScriptIsolate>* out);
  // The pool's isolates made so far (for figures and tests).
  static size_t PoolSize();
  // Tests: the pool hands out the isolate at `index` (modulo the pool's size) from now on, instead
  // of taking them in turn; nullopt goes back to taking them in turn.
  static void PinPoolPlacement(std::optional<size_t> index);

  // The event loop that owns the isolate (pool isolates), or null: whoever holds the loop holds
  // the isolate, and script code of the isolate runs only on the loop's threads or under a
  // loop::EventLoop::Hold.
  loop::EventLoop* loop() const { return loop_.get(); }

  ScriptIsolate(const ScriptIsolate&) = delete;
  ScriptIsolate& operator=(const ScriptIsolate&) = delete;
  ~ScriptIsolate();

  v8::Isolate* isolate() const { return isolate_; }
  // The ScriptIsolate of an isolate made by New or the pool.
  static ScriptIsolate* From(v8::Isolate* isolate);

  // Notes that the calling thread enters `isolate`. V8 keeps data for every thread that ever
  // entered an isolate until the isolate goes; a thread that ends before its isolates (the
  // connections' tasks do, all the time) gives that data back when it exits.
  static void EnteredByThisThread(const std::shared_ptr<ScriptIsolate>& isolate);

  // Stops the running script call with an uncatchable interrupt that carries `err`: no catch or
  // finally of the script runs, and the outermost call returns `err`. The first interrupt of a
  // call is the one reported. Call from a native function under the isolate's lock.
  void Interrupt(Error err);

  // Runs script code under the caller's Locker and context: `run` returns the result, empty on an
  // exception. Turns an exception into its error and an interrupt into the carried error; the
  // outermost call runs under `owner`'s time limit, clears the interrupt so that the isolate stays
  // usable, runs the microtasks and pumps V8's tasks for this isolate.
  [[nodiscard]] Error Call(v8::Local<v8::Context> context,
                           const std::function<v8::MaybeLocal<v8::Value>()>& run,
                           v8::Local<v8::Value>* out, const CallOwner* owner = nullptr);

  // Terminates the running call of `owner`, if one runs on another thread now; a call of it that
  // waits in a native function is terminated when it takes the isolate back. The owner is closed.
  void Close(CallOwner* owner);
  // Whether a call of `owner` is under way (running or waiting in a native function).
  bool Busy(const CallOwner* owner);

  // A string made once for the isolate, by its literal (`literal` must be a string literal): the
  // member names that results are read by, made internalized once rather than at every read.
  // Under the isolate's lock.
  v8::Local<v8::String> Name(const char* literal);
  // The same for the isolate of a native callback (made each time in an isolate not made here).
  static v8::Local<v8::String> NameIn(v8::Isolate* isolate, const char* literal);

  // Whether `bytes` more ArrayBuffer memory fits the budget, after a full collection if needed.
  bool ReserveArrayBufferRoom(size_t bytes);

  // Counts a runtime living in the isolate (limits grow with it).
  void AddRuntime();
  void RemoveRuntime();

  // A script compiled once for this isolate, by key; `compile` makes it on the first request.
  // Under the isolate's lock.
  [[nodiscard]] Error CachedScript(
      const std::string& key, const std::function<Error(v8::Local<v8::UnboundScript>*)>& compile,
      v8::Local<v8::UnboundScript>* out);
  // Drops a cached script when no runtime needs it any more (by key; counted per Hold).
  void HoldScript(const std::string& key);
  void ReleaseScript(const std::string& key);

  // Releases the isolate for a wait inside a native function: other threads may run script code
  // in it meanwhile, and the wait does not count against the call's time limit. Stack only, on
  // the thread that holds the isolate's lock, inside a native function called from a script. On
  // an isolate owned by a loop, the loop is handed to a spare thread for the wait and taken back
  // afterwards (only the waiting call is held up).
  class Unlocked {
   public:
    explicit Unlocked(v8::Isolate* isolate);
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

   private:
    ScriptIsolate* self_;
    CallHolder* holder_;
    bool terminate_ = false;
    std::optional<v8::Unlocker> unlocker_;
    std::optional<loop::EventLoop::Detached> detached_;
  };

 private:
  friend struct Watchdog;
  ScriptIsolate() = default;
  [[nodiscard]] static Error Make(const ScriptLimits& limits, std::shared_ptr<ScriptIsolate>* out);
  [[nodiscard]] static Error MakePooled(size_t pool_size, std::shared_ptr<ScriptIsolate>* out);
  // `check_now`: enter script code at once so that the interrupt takes effect before the native
  // caller's script takes another step (not allowed inside a garbage collection).
  void Interrupt(Error err, bool check_now);
  static size_t NearHeapLimit(void* data, size_t current_heap_limit, size_t initial_heap_limit);
  // After a scavenge: asks for a full collection when the heap (garbage included) is over the
  // bound.
  static void AfterScavenge(v8::Isolate* isolate, v8::GCType type, v8::GCCallbackFlags flags,
                            void* data);
  // The live heap the runtimes may keep: the bound (or the engine's limit, without a bound) and
  // the allowance per runtime.
  size_t HeapAllowed() const;
  // Whether the used heap (after a full collection: the live heap) exceeds HeapAllowed().
  bool OverBound(v8::Isolate* isolate) const;
  // After a full collection: interrupts the call in progress when the live heap is over the bound.
  static void AfterFullCollection(v8::Isolate* isolate, v8::GCType type, v8::GCCallbackFlags flags,
                                  void* data);
  Error TakeInterrupt(CallHolder* holder);
  // Under mu_: whether the holder's time ran out; if so, terminates its call.
  void CheckDeadline(std::chrono::steady_clock::time_point now);

  v8::Isolate* isolate_ = nullptr;
  std::unique_ptr<loop::EventLoop> loop_;
  ScriptLimits limits_;
  std::unique_ptr<ArrayBufferBudget> budget_;
  BudgetAllocatorPtr allocator_;
  std::atomic<size_t> runtimes_{0};
  // Set when a call was stopped at the heap limit: the heap is shrunk once the call has ended.
  std::atomic<bool> shrink_{false};
  // When a full collection was last asked for by AfterScavenge (steady clock, ms).
  std::atomic<int64_t> forced_collection_ms_{0};

  // Guards holder_ and what the watchdog and Close touch in it.
  std::mutex mu_;
  // The call of the thread that holds the isolate's lock now, if it runs script code.
  CallHolder* holder_ = nullptr;
  // Calls waiting in native functions, by owner (for Busy and Close).
  std::multimap<const CallOwner*, CallHolder*> waiting_;

  struct Cached {
    v8::Global<v8::UnboundScript> script;
    int holds = 0;
  };
  // Under the isolate's lock.
  std::map<std::string, Cached> scripts_;
  std::vector<std::pair<const char*, v8::Eternal<v8::String>>> names_;
  // When V8's tasks for the isolate were last run (under the isolate's lock).
  std::chrono::steady_clock::time_point last_pump_{};
};

}  // namespace tcd::script
