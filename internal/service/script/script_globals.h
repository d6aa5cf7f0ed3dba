#pragma once
// The globals that the runtime itself defines in every context: require with the native modules
// "console" and "util", console, apilib and logger.

#include <v8.h>

#include <array>
#include <map>
#include <string>

#include "sdk/context/call_context.h"
#include "sdk/utils/errors.h"

namespace tcd::script {

class ScriptVM;

namespace internal {

// Per-context state of these globals; owned by the ScriptVM and reset under the isolate's lock.
struct GlobalsState {
  v8::Global<v8::Object> console;
  // The util module, made on first use (console output, require('util')).
  v8::Global<v8::Object> util;
  v8::Global<v8::Function> format;
  // The values of the libraries that ran in this context (see InstallLibraries), by their order,
  // and which of them are running now.
  std::array<v8::Global<v8::Value>, 8> libraries;
  unsigned loading = 0;
  // The buffer library's own Buffer class and Buffer.from, taken when the library ran.
  v8::Global<v8::Object> buffer_class;
  v8::Global<v8::Function> buffer_from;
  // File modules by canonical path.
  std::map<std::string, v8::Global<v8::Object>> modules;

  void Reset();
};

// require and console (with the util module behind them).
[[nodiscard]] Error InstallRequireAndConsole(v8::Local<v8::Context> context, GlobalsState* state);
// apilib with SleepMill, which waits on `ctx` so that a cancelled connection does not stay asleep.
[[nodiscard]] Error InstallApilib(v8::Local<v8::Context> context);
// logger with Debug, Info, Warn and Error, writing with the runtime's log fields.
[[nodiscard]] Error InstallLogger(v8::Local<v8::Context> context);

}  // namespace internal
}  // namespace tcd::script
