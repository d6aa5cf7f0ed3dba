#pragma once
// Small conversions between V8 handles and standard types, shared by the runtime's sources and
// the built-in bindings.

#include <v8.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tcd::script {

inline v8::Local<v8::String> V8String(v8::Isolate* isolate, std::string_view text) {
  // Only texts beyond V8's maximum string length fail; those never reach a runtime.
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .ToLocalChecked();
}

// An Error object with `message`, as a native function throws or returns it.
inline v8::Local<v8::Value> V8Error(v8::Isolate* isolate, std::string_view message) {
  return v8::Exception::Error(V8String(isolate, message));
}

// UTF-8 of the value's ToString; empty when the conversion throws (the exception is swallowed).
std::string ToUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value);

// The same, converted in `context` (a missing value reads "undefined").
std::string ToText(v8::Local<v8::Context> context, v8::Local<v8::Value> value);

// Sets `object[name] = value`; the engine's exception text on failure (empty on success).
std::string SetProperty(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                        std::string_view name, v8::Local<v8::Value> value);

}  // namespace tcd::script

#include "sdk/utils/errors.h"

namespace tcd::script {

// The error of a caught exception: the thrown value's text and, when known, the script location
// as "name:line:column".
Error ExceptionError(v8::Isolate* isolate, v8::Local<v8::Context> context,
                     const v8::TryCatch& try_catch);

// Compiles and runs `source` as non-strict global code named `name` (an empty name gives its
// errors no place); errors as ExceptionError. `result`, if given, receives the completion value.
[[nodiscard]] Error RunScriptText(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                  std::string_view name, std::string_view source,
                                  v8::Local<v8::Value>* result = nullptr);
// The same with the source already a V8 string.
[[nodiscard]] Error RunScriptText(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                  std::string_view name, v8::Local<v8::String> source,
                                  v8::Local<v8::Value>* result = nullptr);

}  // namespace tcd::script
