#include "internal/service/script/script_engine.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "internal/service/script/engine_internal.h"
#include "internal/service/script/library_sources.h"
#include "internal/service/script/v8_util.h"
#include "jsruntime/library_bundles.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"

namespace tcd::script {
namespace {

// What crypto-js calls for its random functions: fills an integer typed array with random bytes.
void GetRandomValues(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsArrayBufferView()) {
    isolate->ThrowException(v8::Exception::TypeError(
        V8String(isolate, "getRandomValues: argument is not a typed array")));
    return;
  }
  auto view = info[0].As<v8::ArrayBufferView>();
  auto* bytes = static_cast<uint8_t*>(view->Buffer()->Data()) + view->ByteOffset();
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  for (size_t i = 0; i < view->ByteLength(); ++i) bytes[i] = static_cast<uint8_t>(generator());
  info.GetReturnValue().Set(view);
}

struct Engine {
  // The natives and the library texts that the snapshot refers to, ended by 0.
  std::vector<intptr_t> external_references;
  std::unique_ptr<v8::Platform> platform;
  v8::StartupData snapshot{nullptr, 0};
  bool snapshot_in_use = false;
  Error snapshot_error;
};

Engine* engine = nullptr;
std::once_flag engine_once;

std::atomic<size_t> live_isolates{0};
std::atomic<size_t> limit_override{0};

uint64_t ReadMaxMapCount() {
  std::ifstream in("/proc/sys/vm/max_map_count");
  uint64_t value = 0;
  if (in >> value && value > 0) return value;
  return 65530;  // the kernel's default
}

Error BuildSnapshot(v8::StartupData* out) {
  v8::SnapshotCreator creator(engine->external_references.data());
  v8::Isolate* isolate = creator.GetIsolate();
  Error err;
  {
    v8::HandleScope handle_scope(isolate);
    v8::Local<v8::Context> context = v8::Context::New(isolate);
    v8::Context::Scope context_scope(context);
    err = internal::RunLibraries(isolate, context);
    // A default context must be set before the blob is made, even when it is not used.
    creator.SetDefaultContext(context);
  }
  v8::StartupData blob = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kClear);
  if (err) {
    delete[] blob.data;
    return err;
  }
  if (blob.data == nullptr || blob.raw_size <= 0) return Error::New("empty snapshot blob");
  *out = blob;
  return Error();
}

void Initialize() {
  engine = new Engine();
  engine->external_references.push_back(reinterpret_cast<intptr_t>(&GetRandomValues));
  for (intptr_t text : internal::LibrarySources::Get().references()) {
    engine->external_references.push_back(text);
  }
  engine->external_references.push_back(0);
  // Every call of a busy runtime copies its bytes into a new Buffer. Freed by a background task,
  // those of a whole collection cycle wait for it in the receiving thread's malloc arena next to
  // the next cycle's; freed within the collection that found them dead, they come back at once.
  // Measured: 0.4 MB less per busy connection, no change in records per second.
  v8::V8::SetFlagsFromString("--no-concurrent-array-buffer-sweeping");
  engine->platform = v8::platform::NewDefaultPlatform();
  v8::V8::InitializePlatform(engine->platform.get());
  v8::V8::Initialize();
  engine->snapshot_error = BuildSnapshot(&engine->snapshot);
  engine->snapshot_in_use = !engine->snapshot_error;
  if (engine->snapshot_error) {
    logger::Warnf("脚本引擎: 无法生成库快照, 每个脚本运行环境将各自加载库脚本, %+v",
                  engine->snapshot_error);
  }
}

}  // namespace

void InitScriptEngine() { std::call_once(engine_once, Initialize); }

bool LibrarySnapshotInUse() {
  InitScriptEngine();
  return engine->snapshot_in_use;
}

Error LibrarySnapshotError() {
  InitScriptEngine();
  return engine->snapshot_error;
}

size_t MaxIsolatesForMapCount(uint64_t max_map_count) {
  // Measured: under 65,530 maps 2,500 isolates worked and 3,000 ended the process, i.e. about 24
  // maps per isolate. A few more per isolate leave room for the threads that use the runtimes
  // and for the rest of the process.
  return static_cast<size_t>(max_map_count / 28);
}

size_t IsolateLimit() {
  const size_t override = limit_override.load();
  if (override > 0) return override;
  static const size_t derived = MaxIsolatesForMapCount(ReadMaxMapCount());
  return derived;
}

void SetIsolateLimitForTesting(size_t limit) { limit_override.store(limit); }

size_t LiveIsolates() { return live_isolates.load(); }

namespace internal {

v8::Platform* Platform() {
  InitScriptEngine();
  return engine->platform.get();
}

v8::StartupData* Snapshot() {
  InitScriptEngine();
  return engine->snapshot_in_use ? &engine->snapshot : nullptr;
}

const intptr_t* ExternalReferences() {
  InitScriptEngine();
  return engine->external_references.data();
}

Error RunLibraries(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  v8::Local<v8::Object> global = context->Global();
  v8::Local<v8::Object> crypto = v8::Object::New(isolate);
  v8::Local<v8::Function> get_random_values;
  if (!v8::Function::New(context, GetRandomValues).ToLocal(&get_random_values)) {
    return Error::New("cannot create crypto.getRandomValues");
  }
  if (std::string e = SetProperty(context, crypto, "getRandomValues", get_random_values);
      !e.empty()) {
    return Error::New(e);
  }
  if (std::string e = SetProperty(context, global, "crypto", crypto); !e.empty()) {
    return Error::New(e);
  }
  for (const jsruntime::LibraryBundle& bundle : jsruntime::LibraryBundles()) {
    v8::Local<v8::String> source = LibrarySources::Get().Source(isolate, bundle.source);
    if (Error err = RunScriptText(isolate, context, bundle.name, source)) return err;
  }
  if (Error err = RunScriptText(isolate, context, "aliases", jsruntime::LibraryAliasesScript())) {
    return err;
  }
  // crypto-js keeps its own reference to `crypto`. Scripts see the ECMAScript objects and the
  // runtime's globals only, so the helper and V8's WebAssembly go.
  for (const char* name : {"crypto", "WebAssembly"}) {
    if (!global->Delete(context, V8String(isolate, name)).FromMaybe(false)) {
      return Error::New(Sprintf("cannot remove global %s", name));
    }
  }
  return Error();
}

Error AcquireIsolateSlot() {
  const size_t limit = IsolateLimit();
  size_t live = live_isolates.load();
  do {
    if (live >= limit) {
      return Error::New(Sprintf(
          "脚本引擎实例数已达上限 %d, 无法创建新的脚本运行环境; 上限由 vm.max_map_count 决定, "
          "可用 sysctl -w vm.max_map_count=<更大的值> 调大",
          limit));
    }
  } while (!live_isolates.compare_exchange_weak(live, live + 1));
  return Error();
}

void ReleaseIsolateSlot() { live_isolates.fetch_sub(1); }

}  // namespace internal
}  // namespace tcd::script
