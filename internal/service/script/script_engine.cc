#include "internal/service/script/script_engine.h"

#include <memory>
#include <mutex>
#include <string>

#include "internal/service/script/engine_internal.h"

namespace tcd::script {
namespace {

std::unique_ptr<v8::Platform>* platform = nullptr;
std::once_flag engine_once;

void Initialize() {
  // Every call of a busy runtime copies its bytes into a new Buffer. Freed by a background task,
  // those of a whole collection cycle wait for it in the receiving thread's malloc arena next to
  // the next cycle's; freed within the collection that found them dead, they come back at once.
  // Measured: 0.4 MB less per busy connection, no change in records per second.
  v8::V8::SetFlagsFromString("--no-concurrent-array-buffer-sweeping");
  // V8 places a thread's stack limit this far below where the thread first enters an isolate;
  // the driver's script threads have small stacks (thousands of connections), so the limit must
  // lie inside them, with room for the native code that scripts call.
  const std::string stack = "--stack-size=" + std::to_string(kScriptStackKb);
  v8::V8::SetFlagsFromString(stack.c_str());
  platform = new std::unique_ptr<v8::Platform>(v8::platform::NewDefaultPlatform());
  v8::V8::InitializePlatform(platform->get());
  v8::V8::Initialize();
}

}  // namespace

void InitScriptEngine() { std::call_once(engine_once, Initialize); }

namespace internal {

v8::Platform* Platform() {
  InitScriptEngine();
  return platform->get();
}

}  // namespace internal
}  // namespace tcd::script
