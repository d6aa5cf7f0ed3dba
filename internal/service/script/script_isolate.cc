#include "internal/service/script/script_isolate.h"

#include <libplatform/libplatform.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <vector>

#include "internal/service/script/engine_internal.h"
#include "internal/service/script/script_engine.h"
#include "internal/service/script/v8_util.h"
#include "sdk/driver/metrics/driver_stats.h"
#include "sdk/utils/blocking_region.h"
#include "sdk/utils/format.h"

namespace tcd::script {

using Clock = std::chrono::steady_clock;

struct CallHolder {
  const CallOwner* owner = nullptr;
  std::thread::id thread;
  int depth = 0;
  // Under the isolate's mu_: the watchdog and Close write them from other threads.
  Error interrupt;
  Clock::time_point deadline = Clock::time_point::max();
  bool terminated = false;
  // While the call waits in a native function: what is left of its time.
  Clock::duration remaining{};
};

namespace {

constexpr uint32_t kIsolateDataSlot = 0;
// How often the watchdog looks at the running calls: the time limit is kept to about this much.
constexpr auto kWatchdogTick = std::chrono::milliseconds(20);
// Runtimes of one pool isolate before the pool takes another one.
constexpr size_t kRuntimesPerIsolate = 1000;
// How often the calls of an isolate look for V8's tasks at most.
constexpr auto kPumpEvery = std::chrono::milliseconds(1);

std::mutex& SettingsMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
EngineSettings& Settings() {
  static auto* settings = new EngineSettings();
  return *settings;
}

std::string FormatMillis(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms % 1000 == 0) return Sprintf("%ds", ms / 1000);
  return Sprintf("%dms", ms);
}

Error ClosedError() { return Error::New("脚本运行环境已关闭, 脚本已被中止"); }

Error TimeoutError(const CallOwner& owner) {
  return Error::New(Sprintf("脚本执行超时: 表 '%s' 的%s执行超过 %s, 脚本已被中止", owner.table,
                            owner.name, FormatMillis(owner.timeout)));
}

struct Pool {
  std::mutex mu;
  std::vector<std::shared_ptr<ScriptIsolate>> isolates;
  size_t next = 0;
  std::optional<size_t> pinned;
};

// The lock a loop's runner thread holds on the loop's isolate while it holds the loop, and that
// isolate.
thread_local std::optional<v8::Locker> t_runner_lock;
thread_local ScriptIsolate* t_runner_isolate = nullptr;

// A wait marked by code below the scripts (a publish waiting for the queue, a full socket) on a
// loop's thread: the isolate is released and the loop handed on, as for a native function's wait
// (the call that runs, if any, keeps its time limit paused meanwhile).
class LoopBlocking final : public utils::BlockingHooks {
 public:
  void* Begin() override {
    ScriptIsolate* isolate = t_runner_isolate;
    if (isolate == nullptr || isolate->loop() == nullptr || !isolate->loop()->HeldByThisThread())
      return nullptr;
    return new ScriptIsolate::Unlocked(isolate->isolate());
  }
  void End(void* token) override { delete static_cast<ScriptIsolate::Unlocked*>(token); }
};
LoopBlocking g_loop_blocking;
Pool& ThePool() {
  static auto* pool = new Pool();
  return *pool;
}

}  // namespace

// One thread for the process keeps the time limit of every call in every isolate.
struct Watchdog {
  std::mutex mu;
  std::set<ScriptIsolate*> isolates;
  bool started = false;

  static Watchdog& Get() {
    static auto* watchdog = new Watchdog();
    return *watchdog;
  }

  void Add(ScriptIsolate* isolate) {
    std::lock_guard<std::mutex> lk(mu);
    isolates.insert(isolate);
    if (!started) {
      started = true;
      std::thread([this] { Loop(); }).detach();
    }
  }

  void Remove(ScriptIsolate* isolate) {
    std::lock_guard<std::mutex> lk(mu);
    isolates.erase(isolate);
  }

  [[noreturn]] void Loop() {
    for (;;) {
      std::this_thread::sleep_for(kWatchdogTick);
      const auto now = Clock::now();
      std::lock_guard<std::mutex> lk(mu);
      for (ScriptIsolate* isolate : isolates) {
        std::lock_guard<std::mutex> held(isolate->mu_);
        isolate->CheckDeadline(now);
      }
    }
  }
};

void ConfigureScriptEngine(const EngineSettings& settings) {
  std::lock_guard<std::mutex> lk(SettingsMutex());
  Settings() = settings;
}

EngineSettings ScriptEngineSettings() {
  std::lock_guard<std::mutex> lk(SettingsMutex());
  return Settings();
}

Error ScriptIsolate::New(const ScriptLimits& limits, std::shared_ptr<ScriptIsolate>* out) {
  return Make(limits, out);
}

Error ScriptIsolate::FromPool(std::shared_ptr<ScriptIsolate>* out) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.mu);
  if (pool.isolates.empty()) {
    size_t n = ScriptEngineSettings().isolates;
    if (n == 0) n = std::thread::hardware_concurrency();
    n = std::max<size_t>(n, 2);
    for (size_t i = 0; i < n; ++i) {
      std::shared_ptr<ScriptIsolate> isolate;
      if (Error err = MakePooled(n, &isolate)) {
        pool.isolates.clear();
        return err;
      }
      pool.isolates.push_back(std::move(isolate));
    }
  }
  // The isolates are taken in turn, skipping full ones. Some of V8's work walks all the contexts
  // of an isolate (a library that sets a prototype, for one), so an isolate holds a bounded
  // number of runtimes and the pool grows when every isolate is full.
  const size_t n = pool.isolates.size();
  if (pool.pinned) {
    *out = pool.isolates[*pool.pinned % n];
    return Error();
  }
  for (size_t i = 0; i < n; ++i) {
    const std::shared_ptr<ScriptIsolate>& isolate = pool.isolates[pool.next++ % n];
    if (isolate->runtimes_.load() < kRuntimesPerIsolate) {
      *out = isolate;
      return Error();
    }
  }
  std::shared_ptr<ScriptIsolate> isolate;
  if (Error err = MakePooled(pool.isolates.size() + 1, &isolate)) return err;
  pool.isolates.push_back(isolate);
  *out = std::move(isolate);
  return Error();
}

void ScriptIsolate::PinPoolPlacement(std::optional<size_t> index) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.mu);
  pool.pinned = index;
}

size_t ScriptIsolate::PoolSize() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.mu);
  return pool.isolates.size();
}

Error ScriptIsolate::MakePooled(size_t pool_size, std::shared_ptr<ScriptIsolate>* out) {
  // A pool isolate holds the runtimes of many connections: its bound grows with the runtimes
  // (1 MB of heap each, about four times what one takes), so that only a call that runs away is
  // stopped. The engine's own limit lies far above it (its share of half the machine's memory):
  // near its limit V8 collects ever more often, which made a start of thousands of runtimes spend
  // most of its time marking.
  ScriptLimits limits;
  const uint64_t memory =
      static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  limits.heap_bytes = static_cast<size_t>(
      std::clamp<uint64_t>(memory / 2 / pool_size, uint64_t{512} << 20, uint64_t{16} << 30));
  limits.heap_bound_bytes = ScriptEngineSettings().heap_limit_bytes;
  limits.array_buffer_bytes = size_t{256} << 20;
  limits.heap_bytes_per_runtime = size_t{1} << 20;
  limits.array_buffer_bytes_per_runtime = size_t{256} << 10;
  std::shared_ptr<ScriptIsolate> self;
  if (Error err = Make(limits, &self)) return err;
  // The isolate belongs to a loop for good: the thread that runs the loop keeps the isolate
  // locked across its events, and gives it up only when it hands the loop on.
  ScriptIsolate* raw = self.get();
  loop::ThreadHooks hooks;
  hooks.acquire = [raw] { t_runner_lock.emplace(raw->isolate_); };
  hooks.release = [] { t_runner_lock.reset(); };
  loop::LoopOptions options;
  options.name = Sprintf("loop-%d", pool_size);
  options.stack_bytes = kScriptThreadStackBytes;
  self->loop_ = std::make_unique<loop::EventLoop>(std::move(options), std::move(hooks));
  if (Error err = self->loop_->Start()) return err;
  *out = std::move(self);
  return Error();
}

Error ScriptIsolate::Make(const ScriptLimits& limits, std::shared_ptr<ScriptIsolate>* out) {
  InitScriptEngine();
  std::shared_ptr<ScriptIsolate> self(new ScriptIsolate());
  self->limits_ = limits;
  self->budget_ = std::make_unique<ArrayBufferBudget>(limits.array_buffer_bytes);
  self->allocator_ = NewBudgetAllocator(self->budget_.get());

  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = static_cast<v8::ArrayBuffer::Allocator*>(self->allocator_.get());
  params.constraints.set_max_old_generation_size_in_bytes(limits.heap_bytes);
  self->isolate_ = v8::Isolate::New(params);
  if (self->isolate_ == nullptr) return Error::New("创建脚本引擎实例失败");
  {
    v8::Locker locker(self->isolate_);
    self->isolate_->SetData(kIsolateDataSlot, self.get());
    self->isolate_->SetMicrotasksPolicy(v8::MicrotasksPolicy::kExplicit);
    self->isolate_->AddNearHeapLimitCallback(&ScriptIsolate::NearHeapLimit, self.get());
    self->isolate_->AutomaticallyRestoreInitialHeapLimit(0.5);
    if (limits.heap_bound_bytes > 0) {
      self->isolate_->AddGCEpilogueCallback(&ScriptIsolate::AfterFullCollection, self.get(),
                                            v8::kGCTypeMarkSweepCompact);
      self->isolate_->AddGCEpilogueCallback(&ScriptIsolate::AfterScavenge, self.get(),
                                            v8::kGCTypeScavenge);
    }
  }
  Watchdog::Get().Add(self.get());
  *out = std::move(self);
  return Error();
}

ScriptIsolate::~ScriptIsolate() {
  if (isolate_ == nullptr) return;
  Watchdog::Get().Remove(this);
  {
    v8::Locker locker(isolate_);
    v8::Isolate::Scope isolate_scope(isolate_);
    scripts_.clear();
    v8::platform::NotifyIsolateShutdown(internal::Platform(), isolate_);
  }
  isolate_->Dispose();
}

namespace {

// The isolates a thread entered, for its exit.
class ThreadIsolates {
 public:
  ~ThreadIsolates() {
    // No Locker is held at thread exit, as V8 requires here.
    for (const auto& weak : entered_) {
      if (std::shared_ptr<ScriptIsolate> isolate = weak.lock())
        isolate->isolate()->DiscardThreadSpecificMetadata();
    }
  }
  void Add(const std::shared_ptr<ScriptIsolate>& isolate) {
    for (const auto& weak : entered_) {
      if (!weak.owner_before(isolate) && !isolate.owner_before(weak)) return;
    }
    // Forget isolates that are gone, so that a long-lived thread's list stays short.
    std::erase_if(entered_, [](const std::weak_ptr<ScriptIsolate>& w) { return w.expired(); });
    entered_.push_back(isolate);
  }

 private:
  std::vector<std::weak_ptr<ScriptIsolate>> entered_;
};

}  // namespace

void ScriptIsolate::EnteredByThisThread(const std::shared_ptr<ScriptIsolate>& isolate) {
  if (!isolate) return;
  thread_local ThreadIsolates entered;
  entered.Add(isolate);
}

ScriptIsolate* ScriptIsolate::From(v8::Isolate* isolate) {
  return static_cast<ScriptIsolate*>(isolate->GetData(kIsolateDataSlot));
}

void ScriptIsolate::Interrupt(Error err) { Interrupt(std::move(err), true); }

void ScriptIsolate::Interrupt(Error err, bool check_now) {
  if (!err) err = Error::New("脚本执行被中断");
  CallHolder* holder = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    holder = holder_;
    if (holder != nullptr) {
      if (!holder->interrupt) holder->interrupt = err;
      holder->terminated = true;
    }
  }
  if (holder == nullptr) {
    // Script code that runs outside a call (a getter read by the driver) has nobody to report the
    // interrupt to: it gets an ordinary exception.
    isolate_->ThrowException(v8::Exception::Error(V8String(isolate_, err.Text())));
    return;
  }
  isolate_->TerminateExecution();
  // V8 acts on the request at the script's next interrupt check, which may come only after
  // further statements (even a catch or finally) ran. Entering script code checks at once, so a
  // native caller is stopped before its script takes another step.
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  if (check_now && holder->depth > 0 && !context.IsEmpty()) {
    v8::HandleScope handle_scope(isolate_);
    v8::Local<v8::Script> script;
    if (v8::Script::Compile(context, V8String(isolate_, "0")).ToLocal(&script)) {
      // Only the interrupt check matters; the run is expected to end terminated.
      v8::MaybeLocal<v8::Value> ignored = script->Run(context);
      (void)ignored;
    }
  }
}

Error ScriptIsolate::TakeInterrupt(CallHolder* holder) {
  std::lock_guard<std::mutex> lk(mu_);
  Error err = std::move(holder->interrupt);
  holder->interrupt = Error();
  return err ? err : Error::New("脚本执行被中断");
}

void ScriptIsolate::CheckDeadline(Clock::time_point now) {
  CallHolder* h = holder_;
  if (h == nullptr || h->terminated || h->deadline > now) return;
  h->terminated = true;
  if (!h->interrupt) h->interrupt = TimeoutError(*h->owner);
  isolate_->TerminateExecution();
}

void ScriptIsolate::Close(CallOwner* owner) {
  std::lock_guard<std::mutex> lk(mu_);
  owner->closed.store(true);
  CallHolder* h = holder_;
  // A runtime that closes itself from inside its own call (a script's client.close) finishes it.
  if (h == nullptr || h->owner != owner || h->thread == std::this_thread::get_id()) return;
  if (!h->interrupt) h->interrupt = ClosedError();
  if (!h->terminated) {
    h->terminated = true;
    isolate_->TerminateExecution();
  }
}

bool ScriptIsolate::Busy(const CallOwner* owner) {
  std::lock_guard<std::mutex> lk(mu_);
  return (holder_ != nullptr && holder_->owner == owner) || waiting_.count(owner) > 0;
}

size_t ScriptIsolate::HeapAllowed() const {
  const size_t base = limits_.heap_bound_bytes > 0 ? limits_.heap_bound_bytes : limits_.heap_bytes;
  return base + runtimes_.load() * limits_.heap_bytes_per_runtime;
}

bool ScriptIsolate::OverBound(v8::Isolate* isolate) const {
  v8::HeapStatistics heap;
  isolate->GetHeapStatistics(&heap);
  return heap.used_heap_size() > HeapAllowed();
}

size_t ScriptIsolate::NearHeapLimit(void* data, size_t current_heap_limit,
                                    size_t initial_heap_limit) {
  auto* self = static_cast<ScriptIsolate*>(data);
  const size_t allowed =
      self->limits_.heap_bytes + self->runtimes_.load() * self->limits_.heap_bytes_per_runtime;
  // The ordinary memory of the runtimes that live here.
  if (current_heap_limit < allowed) return allowed;
  // Inside a collection no script may run, so the interrupt waits for the script's next step.
  self->Interrupt(Error::New(Sprintf("脚本内存超出上限 %d MB, 脚本已被中止", allowed >> 20)),
                  false);
  // Once the call has ended, its garbage is collected and the memory given back.
  self->shrink_.store(true);
  // The interrupt takes effect at the script's next step; until then the heap must be allowed to
  // grow, or V8 ends the process. The initial limit comes back once the garbage is collected.
  return current_heap_limit + std::max(initial_heap_limit, size_t{64} << 20);
}

void ScriptIsolate::AfterFullCollection(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags,
                                        void* data) {
  auto* self = static_cast<ScriptIsolate*>(data);
  if (!self->OverBound(isolate)) return;
  // Only a call in progress can be the cause; between calls what is left is the runtimes' own.
  // Nothing may be allocated inside a collection: the call is ended at its next step.
  std::lock_guard<std::mutex> lk(self->mu_);
  if (self->holder_ == nullptr) return;
  if (!self->holder_->interrupt)
    self->holder_->interrupt =
        Error::New(Sprintf("脚本内存超出上限 %d MB, 脚本已被中止", self->HeapAllowed() >> 20));
  self->holder_->terminated = true;
  isolate->TerminateExecution();
  self->shrink_.store(true);
}

void ScriptIsolate::AfterScavenge(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags,
                                  void* data) {
  auto* self = static_cast<ScriptIsolate*>(data);
  // Garbage counts here too: only a full collection tells what is live. The engine would run one
  // only when the heap nears its own limit, far above the bound, so a call allocating fast could
  // take gigabytes first: one is asked for now (at most once a second), and the check after it
  // decides.
  if (!self->OverBound(isolate)) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
  int64_t last = self->forced_collection_ms_.load();
  if (now - last < 1000 || !self->forced_collection_ms_.compare_exchange_strong(last, now)) return;
  isolate->RequestInterrupt(
      [](v8::Isolate* iso, void*) {
        iso->MemoryPressureNotification(v8::MemoryPressureLevel::kCritical);
      },
      nullptr);
}

Error ScriptIsolate::Call(v8::Local<v8::Context> context,
                          const std::function<v8::MaybeLocal<v8::Value>()>& run,
                          v8::Local<v8::Value>* out, const CallOwner* owner) {
  CallHolder local;
  CallHolder* h = nullptr;
  bool outermost = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (holder_ == nullptr) {
      if (owner != nullptr && owner->closed.load()) return ClosedError();
      outermost = true;
      local.owner = owner;
      local.thread = std::this_thread::get_id();
      if (owner != nullptr && owner->timeout.count() > 0) {
        local.deadline = Clock::now() + owner->timeout;
      }
      holder_ = &local;
    }
    h = holder_;
  }
  v8::Local<v8::Value> result;
  Error err;
  {
    v8::TryCatch try_catch(isolate_);
    ++h->depth;
    const bool ran = run().ToLocal(&result);
    --h->depth;
    if (try_catch.HasTerminated() || isolate_->IsExecutionTerminating()) {
      if (h->depth > 0) return Error::New("脚本执行被中断");  // the outermost call reports it
      err = TakeInterrupt(h);
      isolate_->CancelTerminateExecution();
    } else if (!ran) {
      err = try_catch.HasCaught() ? ExceptionError(isolate_, context, try_catch)
                                  : Error::New("脚本执行失败");
    }
  }
  if (h->depth == 0) {
    isolate_->PerformMicrotaskCheckpoint();
    if (isolate_->IsExecutionTerminating()) {
      // A promise job that the call queued was interrupted.
      if (!err) err = TakeInterrupt(h);
      isolate_->CancelTerminateExecution();
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      // A termination asked for just as the call ended must not hit the next call.
      if (h->terminated) isolate_->CancelTerminateExecution();
      h->interrupt = Error();
      h->terminated = false;
      if (outermost) holder_ = nullptr;
    }
    // A call stopped at the heap limit left its garbage: collected now, the heap shrinks back
    // and the memory goes back to the system.
    if (outermost && shrink_.exchange(false)) {
      isolate_->LowMemoryNotification();
      if (owner != nullptr && OverBound(isolate_)) owner->renew.store(true);
      // The allocator keeps freed memory for reuse; what the call took goes back now.
      malloc_trim(0);
    }
    // V8's tasks for the isolate (mostly garbage collection steps) run between calls; looking
    // for them takes the platform's lock, so a stream of short calls looks once a millisecond.
    const Clock::time_point now = Clock::now();
    if (now - last_pump_ >= kPumpEvery) {
      last_pump_ = now;
      while (v8::platform::PumpMessageLoop(internal::Platform(), isolate_)) {
      }
    }
  }
  if (err) return err;
  if (out != nullptr) *out = result;
  return Error();
}

v8::Local<v8::String> ScriptIsolate::Name(const char* literal) {
  for (const auto& [key, name] : names_) {
    if (key == literal) return name.Get(isolate_);
  }
  v8::Local<v8::String> name =
      v8::String::NewFromUtf8(isolate_, literal, v8::NewStringType::kInternalized).ToLocalChecked();
  names_.emplace_back(literal, v8::Eternal<v8::String>(isolate_, name));
  return name;
}

v8::Local<v8::String> ScriptIsolate::NameIn(v8::Isolate* isolate, const char* literal) {
  if (ScriptIsolate* owner = From(isolate)) return owner->Name(literal);
  return v8::String::NewFromUtf8(isolate, literal, v8::NewStringType::kInternalized)
      .ToLocalChecked();
}

bool ScriptIsolate::ReserveArrayBufferRoom(size_t bytes) {
  if (budget_->HasRoom(bytes)) return true;
  isolate_->LowMemoryNotification();
  return budget_->HasRoom(bytes);
}

void ScriptIsolate::AddRuntime() {
  runtimes_.fetch_add(1);
  metrics::StatsRegistry::Process().script_runtimes().fetch_add(1, std::memory_order_relaxed);
  budget_->AddLimit(static_cast<ptrdiff_t>(limits_.array_buffer_bytes_per_runtime));
}

void ScriptIsolate::RemoveRuntime() {
  runtimes_.fetch_sub(1);
  metrics::StatsRegistry::Process().script_runtimes().fetch_sub(1, std::memory_order_relaxed);
  budget_->AddLimit(-static_cast<ptrdiff_t>(limits_.array_buffer_bytes_per_runtime));
}

Error ScriptIsolate::CachedScript(
    const std::string& key, const std::function<Error(v8::Local<v8::UnboundScript>*)>& compile,
    v8::Local<v8::UnboundScript>* out) {
  Cached& cached = scripts_[key];
  if (cached.script.IsEmpty()) {
    v8::Local<v8::UnboundScript> script;
    if (Error err = compile(&script)) {
      if (cached.holds == 0) scripts_.erase(key);
      return err;
    }
    cached.script.Reset(isolate_, script);
  }
  *out = cached.script.Get(isolate_);
  return Error();
}

void ScriptIsolate::HoldScript(const std::string& key) { ++scripts_[key].holds; }

void ScriptIsolate::ReleaseScript(const std::string& key) {
  auto it = scripts_.find(key);
  if (it == scripts_.end()) return;
  if (--it->second.holds <= 0) scripts_.erase(it);
}

ScriptIsolate::Unlocked::Unlocked(v8::Isolate* isolate) : self_(From(isolate)), holder_(nullptr) {
  if (self_ != nullptr) {
    std::lock_guard<std::mutex> lk(self_->mu_);
    holder_ = self_->holder_;
    if (holder_ != nullptr) {
      if (holder_->deadline != Clock::time_point::max()) {
        holder_->remaining = holder_->deadline - Clock::now();
      }
      // A termination that came while the native ran is asked for again once the isolate is back:
      // it must not fall on the thread that runs next.
      if (holder_->terminated) {
        terminate_ = true;
        isolate->CancelTerminateExecution();
      }
      self_->waiting_.emplace(holder_->owner, holder_);
      self_->holder_ = nullptr;
    }
  }
  unlocker_.emplace(isolate);
  if (self_ != nullptr && self_->loop_ && self_->loop_->HeldByThisThread())
    detached_.emplace(*self_->loop_);
}

ScriptIsolate::Unlocked::~Unlocked() {
  detached_.reset();
  unlocker_.reset();
  if (self_ == nullptr || holder_ == nullptr) return;
  std::lock_guard<std::mutex> lk(self_->mu_);
  for (auto [it, end] = self_->waiting_.equal_range(holder_->owner); it != end; ++it) {
    if (it->second == holder_) {
      self_->waiting_.erase(it);
      break;
    }
  }
  if (holder_->deadline != Clock::time_point::max()) {
    holder_->deadline = Clock::now() + holder_->remaining;
  }
  self_->holder_ = holder_;
  const bool closed = holder_->owner != nullptr && holder_->owner->closed.load();
  if (closed && !holder_->interrupt) holder_->interrupt = ClosedError();
  if (terminate_ || closed) {
    holder_->terminated = true;
    self_->isolate_->TerminateExecution();
  }
}

}  // namespace tcd::script
