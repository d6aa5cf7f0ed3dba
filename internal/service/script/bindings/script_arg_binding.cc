/*
 * Wraps a V8 value in callbacks that the engine-independent built-ins can call, and carries
 * unsigned results back to the script. Validity and bufferness are decided when the wrapper is
 * built, while bytes, number and text are read only on demand. Script code run by a conversion,
 * such as valueOf, therefore runs when a built-in asks for it.
 */
#include "internal/service/script/bindings/script_arg_binding.h"

#include <cmath>
#include <limits>

#include "internal/service/script/script_value.h"
#include "internal/service/script/v8_util.h"

namespace tcd::script::bindings {
namespace {

// ToString throws on a symbol, so symbols take the detail string. An exception from a script's own
// toString is caught here and shown as <nil>.
std::string ShownText(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::String> text;
  if (value->IsSymbol() ? value->ToDetailString(context).ToLocal(&text)
                        : value->ToString(context).ToLocal(&text)) {
    return ToUtf8(isolate, text);
  }
  return "<nil>";
}

}  // namespace

bool OverEmptyArrayBuffer(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (!value->IsObject()) return false;
  v8::TryCatch try_catch(context->GetIsolate());
  v8::Local<v8::Value> buffer;
  return value.As<v8::Object>()
             ->Get(context, V8String(context->GetIsolate(), "buffer"))
             .ToLocal(&buffer) &&
         buffer->IsArrayBuffer() && buffer.As<v8::ArrayBuffer>()->ByteLength() == 0;
}

builtin::ScriptArg ToScriptArg(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  builtin::ScriptArg arg;
  arg.valid = IsValid(value);
  arg.buffer = IsBuffer(context, value);
  if (!value.IsEmpty() && !value->IsUndefined()) {
    arg.shown = FmtArg::Custom([context, value](bool) { return ShownText(context, value); });
  }
  arg.bytes = [context, value](std::span<const uint8_t>* out) -> Error {
    Error err = BufferToBytes(context, value, out);
    if (err && OverEmptyArrayBuffer(context, value)) {
      *out = {};
      return Error();
    }
    return err;
  };
  // A conversion that throws, as for a BigInt or a symbol, yields NaN. BigInts are served by
  // exact_bits instead.
  arg.number = [context, value] {
    return value->NumberValue(context).FromMaybe(std::numeric_limits<double>::quiet_NaN());
  };
  arg.exact_bits = [value]() -> std::optional<uint64_t> {
    if (!value->IsBigInt()) return std::nullopt;
    // Keeps the low 64 bits in two's complement, so -1n gives all ones.
    return value.As<v8::BigInt>()->Uint64Value();
  };
  arg.text = [context, value] {
    v8::Local<v8::String> text;
    if (!value->ToString(context).ToLocal(&text)) return std::string();
    return ToUtf8(context->GetIsolate(), text);
  };
  return arg;
}

v8::Local<v8::Value> UintToScript(v8::Isolate* isolate, uint64_t value) {
  // 2^53 itself already becomes a BigInt, because 2^53 + 1 would round to the same double.
  constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;
  if (value <= kMaxSafeInteger) return v8::Number::New(isolate, static_cast<double>(value));
  return v8::BigInt::NewFromUnsigned(isolate, value);
}

}  // namespace tcd::script::bindings
