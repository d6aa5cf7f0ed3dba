#pragma once
// What the runtime's own sources need from the engine setup; not for other modules.

#include <libplatform/libplatform.h>
#include <v8.h>

#include "sdk/utils/errors.h"

namespace tcd::script::internal {

v8::Platform* Platform();
// The library snapshot, or null when runtimes run the libraries themselves.
v8::StartupData* Snapshot();
// The natives and the library texts that the snapshot refers to, for Isolate::CreateParams.
const intptr_t* ExternalReferences();

// Defines the native `crypto` that crypto-js needs while it loads, runs the eight libraries and
// their aliases, then removes what is not one of the runtime's globals. `coded`: a failing
// library gives its error with the runtime's creation code.
[[nodiscard]] Error RunLibraries(v8::Isolate* isolate, v8::Local<v8::Context> context);

// Counts an isolate against the limit; an error when the limit is reached.
[[nodiscard]] Error AcquireIsolateSlot();
void ReleaseIsolateSlot();

}  // namespace tcd::script::internal
