#include "internal/service/script/script_isolate.h"

#include <libplatform/libplatform.h>

#include <algorithm>

#include "internal/service/script/engine_internal.h"
#include "internal/service/script/script_engine.h"
#include "internal/service/script/v8_util.h"
#include "sdk/utils/format.h"

namespace tcd::script {
namespace {

constexpr uint32_t kIsolateDataSlot = 0;

}  // namespace

Error ScriptIsolate::New(const ScriptLimits& limits, std::shared_ptr<ScriptIsolate>* out) {
  InitScriptEngine();
  if (Error err = internal::AcquireIsolateSlot()) return err;
  std::shared_ptr<ScriptIsolate> self(new ScriptIsolate());
  self->budget_ = std::make_unique<ArrayBufferBudget>(limits.array_buffer_bytes);
  self->allocator_ = NewBudgetAllocator(self->budget_.get());

  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = static_cast<v8::ArrayBuffer::Allocator*>(self->allocator_.get());
  params.constraints.set_max_old_generation_size_in_bytes(limits.heap_bytes);
  if (v8::StartupData* snapshot = internal::Snapshot()) {
    params.snapshot_blob = snapshot;
    params.external_references = internal::ExternalReferences();
  }
  self->isolate_ = v8::Isolate::New(params);
  if (self->isolate_ == nullptr) {
    internal::ReleaseIsolateSlot();
    return Error::New("创建脚本引擎实例失败");
  }
  v8::Locker locker(self->isolate_);
  self->isolate_->SetData(kIsolateDataSlot, self.get());
  self->isolate_->SetMicrotasksPolicy(v8::MicrotasksPolicy::kExplicit);
  self->isolate_->AddNearHeapLimitCallback(&ScriptIsolate::NearHeapLimit, self.get());
  self->isolate_->AutomaticallyRestoreInitialHeapLimit(0.5);
  *out = std::move(self);
  return Error();
}

ScriptIsolate::~ScriptIsolate() {
  if (isolate_ == nullptr) return;
  {
    v8::Locker locker(isolate_);
    v8::platform::NotifyIsolateShutdown(internal::Platform(), isolate_);
  }
  isolate_->Dispose();
  internal::ReleaseIsolateSlot();
}

ScriptIsolate* ScriptIsolate::From(v8::Isolate* isolate) {
  return static_cast<ScriptIsolate*>(isolate->GetData(kIsolateDataSlot));
}

void ScriptIsolate::Interrupt(Error err) {
  if (!interrupt_) interrupt_ = err ? std::move(err) : Error::New("脚本执行被中断");
  isolate_->TerminateExecution();
  // V8 acts on the request at the script's next interrupt check, which may come only after
  // further statements (even a catch or finally) ran. Entering script code checks at once, so a
  // native caller is stopped before its script takes another step.
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  if (depth_ > 0 && !context.IsEmpty()) {
    v8::HandleScope handle_scope(isolate_);
    v8::Local<v8::Script> script;
    if (v8::Script::Compile(context, V8String(isolate_, "0")).ToLocal(&script)) {
      // Only the interrupt check matters; the run is expected to end terminated.
      v8::MaybeLocal<v8::Value> ignored = script->Run(context);
      (void)ignored;
    }
  }
}

Error ScriptIsolate::TakeInterrupt() {
  Error err = std::move(interrupt_);
  interrupt_ = Error();
  return err ? err : Error::New("脚本执行被中断");
}

size_t ScriptIsolate::NearHeapLimit(void* data, size_t current_heap_limit,
                                    size_t initial_heap_limit) {
  auto* self = static_cast<ScriptIsolate*>(data);
  self->Interrupt(
      Error::New(Sprintf("脚本内存超出上限 %d MB, 脚本已被中止", initial_heap_limit >> 20)));
  // The interrupt takes effect at the script's next step; until then the heap must be allowed to
  // grow, or V8 ends the process. The initial limit comes back once the garbage is collected.
  return current_heap_limit + std::max(initial_heap_limit, size_t{64} << 20);
}

Error ScriptIsolate::Call(v8::Local<v8::Context> context,
                          const std::function<v8::MaybeLocal<v8::Value>()>& run,
                          v8::Local<v8::Value>* out) {
  v8::Local<v8::Value> result;
  Error err;
  {
    v8::TryCatch try_catch(isolate_);
    ++depth_;
    const bool ran = run().ToLocal(&result);
    --depth_;
    if (try_catch.HasTerminated() || isolate_->IsExecutionTerminating()) {
      if (depth_ > 0) return Error::New("脚本执行被中断");  // the outermost call reports it
      err = TakeInterrupt();
      isolate_->CancelTerminateExecution();
    } else if (!ran) {
      err = try_catch.HasCaught() ? ExceptionError(isolate_, context, try_catch)
                                  : Error::New("脚本执行失败");
    }
  }
  if (depth_ == 0) {
    isolate_->PerformMicrotaskCheckpoint();
    if (isolate_->IsExecutionTerminating()) {
      // A promise job that the call queued was interrupted.
      if (!err) err = TakeInterrupt();
      isolate_->CancelTerminateExecution();
    }
    interrupt_ = Error();
    while (v8::platform::PumpMessageLoop(internal::Platform(), isolate_)) {
    }
  }
  if (err) return err;
  if (out != nullptr) *out = result;
  return Error();
}

bool ScriptIsolate::ReserveArrayBufferRoom(size_t bytes) {
  if (budget_->HasRoom(bytes)) return true;
  isolate_->LowMemoryNotification();
  return budget_->HasRoom(bytes);
}

}  // namespace tcd::script
