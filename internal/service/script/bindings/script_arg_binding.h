#pragma once
// Script values as the arguments of the engine-independent built-ins.

#include <v8.h>

#include "internal/service/script/builtin/script_arg.h"

namespace tcd::script::bindings {

// Describes `value` (an argument of the running native call; a missing argument is undefined).
// The result refers to handles of the call's scope: use it before the call returns.
builtin::ScriptArg ToScriptArg(v8::Local<v8::Context> context, v8::Local<v8::Value> value);

// Whether `value` is an object whose `buffer` is an ArrayBuffer of size 0 (read again, exceptions
// swallowed): the built-ins count it as zero bytes when reading its bytes failed.
bool OverEmptyArrayBuffer(v8::Local<v8::Context> context, v8::Local<v8::Value> value);

// An unsigned result as a script number, or a BigInt above 2^53 where a number would round.
v8::Local<v8::Value> UintToScript(v8::Isolate* isolate, uint64_t value);

}  // namespace tcd::script::bindings
