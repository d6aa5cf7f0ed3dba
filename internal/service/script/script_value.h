#pragma once
// Value tests and the conversions between bytes and Buffer objects that the runtime, the client
// object and the built-ins share. Call under the isolate's lock with a context entered.

#include <v8.h>

#include <cstdint>
#include <span>

#include "sdk/driver/entity/any_value.h"
#include "sdk/utils/errors.h"

namespace tcd::script {

// False for a missing (empty) value, undefined, null and NaN; true otherwise (also for false, 0
// and the empty string).
bool IsValid(v8::Local<v8::Value> value);
// IsValid, an object, and a property named "buffer" exists on it (own or inherited).
bool IsBuffer(v8::Local<v8::Context> context, v8::Local<v8::Value> value);

// Which error texts a conversion gives.
enum class ConversionErrors {
  kPlain,  // the client object and the built-ins
  kCoded,  // data contexts copying between runtimes: the errors carry their numeric code
};

// The bytes of a Buffer-like value, read in place from its ArrayBuffer: the view stays valid only
// while the value is alive and the runtime does not run again.
[[nodiscard]] Error BufferToBytes(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                                  std::span<const uint8_t>* out,
                                  ConversionErrors errors = ConversionErrors::kPlain);
// BufferToBytes in parts, for a caller that reads the members itself by the same rules (script
// code reading them with its own inline caches): the error for a `buffer` member that is no
// ArrayBuffer (`has_member`: whether the object has one at all), and the bytes of `buffer` for
// offset and length as ECMAScript ToInteger gives them, -1 for a missing member.
[[nodiscard]] Error NotArrayBufferError(bool has_member,
                                        ConversionErrors errors = ConversionErrors::kPlain);
[[nodiscard]] Error ArrayBufferBytes(v8::Local<v8::ArrayBuffer> buffer, int64_t offset,
                                     int64_t length, std::span<const uint8_t>* out,
                                     ConversionErrors errors = ConversionErrors::kPlain);
// A new Buffer holding a copy of `bytes`, made with the context's global `Buffer.from`.
[[nodiscard]] Error BytesToBuffer(v8::Local<v8::Context> context, std::span<const uint8_t> bytes,
                                  v8::Local<v8::Value>* out,
                                  ConversionErrors errors = ConversionErrors::kPlain);

// A fresh ArrayBuffer holding a copy of `bytes`, charged to the isolate's ArrayBuffer budget.
[[nodiscard]] Error NewArrayBufferCopy(v8::Isolate* isolate, std::span<const uint8_t> bytes,
                                       v8::Local<v8::ArrayBuffer>* out);

// A script value as a driver value: undefined and null give null, booleans, numbers (as 64-bit
// floats; BigInts as integers) and strings their own kinds, typed arrays, Buffers and
// ArrayBuffers a copy of their bytes, arrays lists, other objects maps of their own enumerable
// string keys; functions and symbols give null. Nesting deeper than 64 levels (a cycle) is an
// error.
[[nodiscard]] Error ToAnyValue(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                               entity::AnyValue* out);

}  // namespace tcd::script
