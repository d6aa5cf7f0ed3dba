#pragma once
// What the runtime's own sources need from the engine setup; not for other modules.

#include <libplatform/libplatform.h>
#include <v8.h>

#include <string_view>

#include "sdk/utils/errors.h"

namespace tcd::script::internal {

struct GlobalsState;

v8::Platform* Platform();

// Defines the library globals of a new context (bcd, Buffer, lodash, cryptoJs, moment, xmlJs,
// formulajsformulajs, iconvLite and the aliases _, CryptoJS, formulajs, iconv) as properties that
// run their library the first time a script reads them, from code compiled once per isolate.
[[nodiscard]] Error InstallLibraries(v8::Local<v8::Context> context);
// The Buffer class of the context's buffer library (run now if it has not run yet).
[[nodiscard]] Error LibraryBufferClass(v8::Local<v8::Context> context, GlobalsState& state,
                                       v8::Local<v8::Object>* out);
// A top-level function declaration may replace a library's name only once the library is a plain
// data property (the engine refuses to redeclare a native one): runs the libraries whose names
// `source` declares as functions.
[[nodiscard]] Error PrepareForProgram(v8::Local<v8::Context> context, std::string_view source);
// Whether a global is still the library property that InstallLibraries defined (not yet read,
// assigned or redefined).
bool LibraryGlobalUntouched(v8::Local<v8::Context> context, const char* name);

}  // namespace tcd::script::internal
