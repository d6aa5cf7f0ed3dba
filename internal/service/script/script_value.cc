/*
 * Converts values between the script engine and the host: script values into entity::AnyValue
 * trees, Buffer-like script objects into byte spans, and host bytes into script Buffers. Reading a
 * Buffer takes its `buffer`, `offset` and `length` properties and hands them to one range check,
 * which gives a view of the engine's memory and no copy. Writing goes the other way through a
 * fresh ArrayBuffer and whatever `Buffer.from` the context has at that moment. The Buffer
 * conversions choose between two sets of error texts by ConversionErrors, and both sets must stay
 * in step.
 */
#include "internal/service/script/script_value.h"

#include <cmath>
#include <cstring>

#include "internal/service/script/builtin/script_arg.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/script/v8_util.h"
#include "sdk/utils/format.h"

namespace tcd::script {
namespace {

// One error in one of its two forms. A code of 0 means that the error carries no code at all.
struct ConversionText {
  const char* text;
  int code;
};

// Plain texts first, coded texts with their codes second.
constexpr ConversionText kNotObject[2] = {{"参数格式非Object", 0}, {"参数格式非Object", 100040007}};
constexpr ConversionText kNoBuffer[2] = {{"未找到buffer", 0}, {"未找到buffer", 100040008}};
constexpr ConversionText kNotArrayBuffer[2] = {{"参数格式非arrayBuffer", 0},
                                               {"参数格式非arrayBuffer", 100040009}};
// These two are format strings that take offset and then length, so ArrayBufferBytes formats them
// itself; Fail would give out the raw %d.
constexpr ConversionText kOutOfRange[2] = {{"offset[%d]或length[%d]超出 buffer 大小", 0},
                                           {"offset %d 或 length %d 超出 buffer 大小", 100040010}};
constexpr ConversionText kNoBufferGlobal[2] = {{"未加载Buffer", 0}, {"未加载Buffer", 100040011}};
constexpr ConversionText kNoBufferFrom[2] = {{"未加载Buffer from方法", 0},
                                             {"未加载Buffer from方法", 100040012}};
constexpr ConversionText kFromNotFunction[2] = {{"Buffer from方法类型非FunctionCall", 0},
                                                {"Buffer from方法类型非FunctionCall", 100040013}};

// The array reference of size 2 makes the compiler refuse a table that lacks one of the two forms.
Error Fail(const ConversionText (&texts)[2], ConversionErrors errors) {
  const ConversionText& t = texts[errors == ConversionErrors::kCoded ? 1 : 0];
  Error err = Error::New(t.text);
  return t.code != 0 ? err.WithCode(t.code) : err;
}

// The property as an integer (ECMAScript ToInteger), or -1 when the object has no such property.
// Read first and looked up only when it reads as undefined: for plain objects that is the same
// answer (a getter runs once either way) for one lookup instead of two.
int64_t IntegerProperty(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                        const char* name) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::String> key = ScriptIsolate::NameIn(isolate, name);
  v8::Local<v8::Value> value;
  // A getter that throws also gives -1, which ArrayBufferBytes then refuses as negative, just like
  // a missing property.
  if (!object->Get(context, key).ToLocal(&value)) return -1;
  if (value->IsUndefined() && !object->Has(context, key).FromMaybe(false)) return -1;
  // NumberValue converts as script does, so the string "4" counts as 4; a value whose conversion
  // throws is passed on as NaN.
  return builtin::NumberToInt64(value->NumberValue(context).FromMaybe(std::nan("")));
}

// The outermost value has depth 0, so a number inside 64 nested arrays sits at depth 64 and
// converts, while one array more fails. This limit is also what ends the recursion on an object
// that contains itself.
constexpr int kMaxDepth = 64;

Error ToAnyValueAt(v8::Local<v8::Context> context, v8::Local<v8::Value> value, int depth,
                   entity::AnyValue* out) {
  v8::Isolate* isolate = context->GetIsolate();
  if (depth > kMaxDepth) {
    return Error::New(Sprintf("脚本返回值嵌套超过 %d 层", kMaxDepth));
  }
  // The order of the tests matters. An empty handle must be caught before any method is called on
  // it, and functions, typed arrays, ArrayBuffers and arrays are all objects too, so they have to
  // be recognised before the general object branch.
  if (value.IsEmpty() || value->IsNullOrUndefined() || value->IsFunction() || value->IsSymbol()) {
    *out = entity::AnyValue();
  } else if (value->IsBoolean()) {
    *out = entity::AnyValue(value->IsTrue());
  } else if (value->IsNumber()) {
    *out = entity::AnyValue(value.As<v8::Number>()->Value());
  } else if (value->IsBigInt()) {
    // Signed is tried first: -1n fits and stays an int64. 2^63 does not fit, so lossless is false
    // and the unsigned reading is used.
    bool lossless = false;
    const int64_t v = value.As<v8::BigInt>()->Int64Value(&lossless);
    if (lossless) {
      *out = entity::AnyValue(v);
    } else {
      *out = entity::AnyValue(value.As<v8::BigInt>()->Uint64Value());
    }
  } else if (value->IsString()) {
    *out = entity::AnyValue(ToUtf8(isolate, value));
  } else if (value->IsArrayBufferView()) {
    // CopyContents copies just the window of the view, not the whole ArrayBuffer beneath it, which
    // may be larger.
    auto view = value.As<v8::ArrayBufferView>();
    entity::AnyValue::Bytes bytes(view->ByteLength());
    if (!bytes.empty()) view->CopyContents(bytes.data(), bytes.size());
    *out = entity::AnyValue(std::move(bytes));
  } else if (value->IsArrayBuffer()) {
    auto buffer = value.As<v8::ArrayBuffer>();
    const auto* data = static_cast<const uint8_t*>(buffer->Data());
    *out = entity::AnyValue(entity::AnyValue::Bytes(data, data + buffer->ByteLength()));
  } else if (value->IsArray()) {
    auto array = value.As<v8::Array>();
    entity::AnyValue::List list(array->Length());
    for (uint32_t i = 0; i < array->Length(); ++i) {
      // Holes and undefined items become a default AnyValue, so the later items keep their index.
      v8::Local<v8::Value> item;
      if (!array->Get(context, i).ToLocal(&item)) return Error::New("读取脚本数组元素失败");
      if (Error err = ToAnyValueAt(context, item, depth + 1, &list[i])) return err;
    }
    *out = entity::AnyValue(std::move(list));
  } else if (value->IsObject()) {
    auto object = value.As<v8::Object>();
    v8::Local<v8::Array> keys;
    if (!object
             ->GetOwnPropertyNames(context, v8::PropertyFilter::ONLY_ENUMERABLE,
                                   v8::KeyConversionMode::kConvertToString)
             .ToLocal(&keys)) {
      return Error::New("读取脚本对象属性失败");
    }
    // Index keys arrive as strings, so {1: "a"} gives the map key "1". Reading a property may run
    // a getter, and one that throws fails the whole conversion.
    entity::AnyValue::Map map;
    for (uint32_t i = 0; i < keys->Length(); ++i) {
      v8::Local<v8::Value> key;
      v8::Local<v8::Value> item;
      if (!keys->Get(context, i).ToLocal(&key) || !object->Get(context, key).ToLocal(&item)) {
        return Error::New("读取脚本对象属性失败");
      }
      entity::AnyValue converted;
      if (Error err = ToAnyValueAt(context, item, depth + 1, &converted)) return err;
      map.insert_or_assign(ToUtf8(isolate, key), std::move(converted));
    }
    *out = entity::AnyValue(std::move(map));
  } else {
    *out = entity::AnyValue();
  }
  return Error();
}

}  // namespace

// 0, false and the empty string are valid; only an empty handle, null, undefined and NaN are not.
bool IsValid(v8::Local<v8::Value> value) {
  if (value.IsEmpty() || value->IsNullOrUndefined()) return false;
  return !(value->IsNumber() && std::isnan(value.As<v8::Number>()->Value()));
}

// Goes by shape, not class: Has also sees inherited properties, so typed arrays pass as well. A
// true result does not promise that BufferToBytes succeeds, since the type of `buffer` is not
// looked at here.
bool IsBuffer(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (!IsValid(value) || !value->IsObject()) return false;
  return value.As<v8::Object>()
      ->Has(context, ScriptIsolate::NameIn(context->GetIsolate(), "buffer"))
      .FromMaybe(false);
}

// The span points into the ArrayBuffer's own memory, so it may be used only while that buffer is
// alive and not detached. On failure it is empty.
Error BufferToBytes(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                    std::span<const uint8_t>* out, ConversionErrors errors) {
  *out = {};
  v8::Isolate* isolate = context->GetIsolate();
  if (value.IsEmpty() || !value->IsObject()) return Fail(kNotObject, errors);
  auto object = value.As<v8::Object>();
  v8::Local<v8::String> buffer_key = ScriptIsolate::NameIn(isolate, "buffer");
  // As with IntegerProperty: whether the property exists is asked only when its value is unusable.
  v8::Local<v8::Value> buffer;
  if (!object->Get(context, buffer_key).ToLocal(&buffer)) return NotArrayBufferError(true, errors);
  if (!buffer->IsArrayBuffer()) {
    return NotArrayBufferError(
        !buffer->IsUndefined() || object->Has(context, buffer_key).FromMaybe(false), errors);
  }
  // Both reads may run script getters. The size of the buffer is taken after them, in
  // ArrayBufferBytes, so the check sees the buffer as they left it.
  const int64_t offset = IntegerProperty(context, object, "offset");
  const int64_t length = IntegerProperty(context, object, "length");
  return ArrayBufferBytes(buffer.As<v8::ArrayBuffer>(), offset, length, out, errors);
}

Error NotArrayBufferError(bool has_member, ConversionErrors errors) {
  return Fail(has_member ? kNotArrayBuffer : kNoBuffer, errors);
}

Error ArrayBufferBytes(v8::Local<v8::ArrayBuffer> buffer, int64_t offset, int64_t length,
                       std::span<const uint8_t>* out, ConversionErrors errors) {
  *out = {};
  const auto size = static_cast<int64_t>(buffer->ByteLength());
  // Comparing with size - offset avoids the overflow that offset + length could have. With size 10
  // and offset 4, length 6 passes and 7 fails. The offset must lie inside the buffer, so offset 10
  // is refused even with length 0.
  if (offset < 0 || length < 0 || offset >= size || length > size - offset) {
    const ConversionText& t = kOutOfRange[errors == ConversionErrors::kCoded ? 1 : 0];
    Error err = Error::New(Sprintf(t.text, offset, length));
    return t.code != 0 ? err.WithCode(t.code) : err;
  }
  *out = std::span<const uint8_t>(static_cast<const uint8_t*>(buffer->Data()) + offset,
                                  static_cast<size_t>(length));
  return Error();
}

Error NewArrayBufferCopy(v8::Isolate* isolate, std::span<const uint8_t> bytes,
                         v8::Local<v8::ArrayBuffer>* out) {
  // ArrayBuffer::New ends the process when the allocator refuses, so the budget is asked first.
  ScriptIsolate* owner = ScriptIsolate::From(isolate);
  if (owner != nullptr && !owner->ReserveArrayBufferRoom(bytes.size())) {
    return Error::New(Sprintf("脚本 Buffer 内存超出上限, 无法分配 %d 字节", bytes.size()));
  }
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, bytes.size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(buffer->Data(), bytes.data(), bytes.size());
  *out = buffer;
  return Error();
}

Error BytesToBuffer(v8::Local<v8::Context> context, std::span<const uint8_t> bytes,
                    v8::Local<v8::Value>* out, ConversionErrors errors) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> buffer_class;
  // Looked up on every call, so a `Buffer` that the script has replaced is the one used. If the
  // library has not run yet, this read is what loads it.
  if (!context->Global()->Get(context, V8String(isolate, "Buffer")).ToLocal(&buffer_class) ||
      !IsValid(buffer_class)) {
    return Fail(kNoBufferGlobal, errors);
  }
  v8::Local<v8::Value> from;
  if (!buffer_class->IsObject() ||
      !buffer_class.As<v8::Object>()->Get(context, V8String(isolate, "from")).ToLocal(&from) ||
      !IsValid(from)) {
    return Fail(kNoBufferFrom, errors);
  }
  if (!from->IsFunction()) return Fail(kFromNotFunction, errors);
  // Copied only after every lookup has succeeded, so a missing `Buffer` or `from` costs no memory.
  // The script gets its own bytes and cannot write to the caller's.
  v8::Local<v8::ArrayBuffer> copy;
  if (Error err = NewArrayBufferCopy(isolate, bytes, &copy)) return err;
  v8::Local<v8::Value> args[] = {copy};
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::Value> result;
  // The class is passed as the receiver because script code would call it as Buffer.from(copy),
  // with `this` being Buffer.
  if (!from.As<v8::Function>()->Call(context, buffer_class, 1, args).ToLocal(&result)) {
    if (try_catch.HasCaught() && !try_catch.HasTerminated()) {
      return ExceptionError(isolate, context, try_catch);
    }
    return Error::New("脚本执行被中断");  // the interrupt goes on to the outermost call
  }
  *out = result;
  return Error();
}

// On an error *out keeps its former value, because each level assigns it only once all of its
// children have converted.
Error ToAnyValue(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                 entity::AnyValue* out) {
  return ToAnyValueAt(context, value, 0, out);
}

}  // namespace tcd::script
