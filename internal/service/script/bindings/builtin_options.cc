#include "internal/service/script/bindings/builtin_options.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/service/script/bindings/script_arg_binding.h"
#include "internal/service/script/builtin/byte_codec.h"
#include "internal/service/script/builtin/crc.h"
#include "internal/service/script/builtin/splitter.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/script/script_value.h"
#include "internal/service/script/v8_util.h"

namespace tcd::script::bindings {
namespace {

using builtin::BuiltinFunction;

builtin::ScriptArg Arg(const v8::FunctionCallbackInfo<v8::Value>& info, int i) {
  return ToScriptArg(info.GetIsolate()->GetCurrentContext(), info[i]);
}

// Puts `fn` on `object` as the script function `callback` with `data`; the option's install
// error for that function when it fails.
Error Put(v8::Local<v8::Context> context, v8::Local<v8::Object> object, const BuiltinFunction& fn,
          v8::FunctionCallback callback, v8::Local<v8::Value> data) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Function> function;
  if (!v8::Function::New(context, callback, data).ToLocal(&function)) {
    return builtin::InstallError(fn, Error::New("cannot create the function"));
  }
  function->SetName(V8String(isolate, fn.name));
  if (std::string e = SetProperty(context, object, fn.name, function); !e.empty()) {
    return builtin::InstallError(fn, Error::New(e));
  }
  return Error();
}

// Makes a new empty object the global `name` (replacing any earlier one).
Error NewGlobalObject(v8::Local<v8::Context> context, std::string_view name,
                      v8::Local<v8::Object>* out) {
  *out = v8::Object::New(context->GetIsolate());
  if (std::string e = SetProperty(context, context->Global(), name, *out); !e.empty()) {
    return Error::New(e);
  }
  return Error();
}

// ---- crc ----

struct CrcFunction {
  builtin::CrcTables* tables;
  size_t index;  // into kCrcFunctions
};

void CrcCall(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  auto* fn = static_cast<CrcFunction*>(info.Data().As<v8::External>()->Value());
  const builtin::ScriptArg data = Arg(info, 0);
  Error err;
  uint64_t result = 0;
  switch (fn->index) {
    case 0: {
      uint16_t v = 0;
      err = builtin::CallChecksum16(*fn->tables, data, Arg(info, 1), &v);
      result = v;
      break;
    }
    case 1: {
      uint32_t v = 0;
      err = builtin::CallChecksum32(*fn->tables, data, Arg(info, 1), &v);
      result = v;
      break;
    }
    case 2:
      err = builtin::CallChecksum64(*fn->tables, data, Arg(info, 1), &result);
      break;
    default: {
      uint16_t v = 0;
      err = builtin::CallChecksumModbus(data, &v);
      result = v;
      break;
    }
  }
  if (err) {
    InterruptScript(isolate, err);
    return;
  }
  info.GetReturnValue().Set(UintToScript(isolate, result));
}

Error ApplyCrc(ScriptVM& vm) {
  v8::Isolate* isolate = vm.isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  auto tables = std::make_shared<builtin::CrcTables>();
  vm.KeepAlive(tables);
  v8::Local<v8::Object> crc;
  for (size_t i = 0; i < builtin::kCrcFunctions.size(); ++i) {
    const BuiltinFunction& fn = builtin::kCrcFunctions[i];
    if (crc.IsEmpty()) {
      if (Error err = NewGlobalObject(context, fn.object, &crc)) {
        return builtin::InstallError(fn, err);
      }
    }
    auto state = std::make_shared<CrcFunction>(CrcFunction{tables.get(), i});
    vm.KeepAlive(state);
    if (Error err = Put(context, crc, fn, CrcCall, v8::External::New(isolate, state.get()))) {
      return err;
    }
  }
  return Error();
}

// ---- bigEndian / littleEndian ----

builtin::UintWidth WidthOf(std::string_view name) {
  if (name.ends_with("16")) return builtin::UintWidth::k16;
  if (name.ends_with("32")) return builtin::UintWidth::k32;
  return builtin::UintWidth::k64;
}

void ByteCodecCall(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const BuiltinFunction& fn = builtin::kByteCodecFunctions[info.Data().As<v8::Uint32>()->Value()];
  const auto order =
      fn.object == "bigEndian" ? builtin::ByteOrder::kBig : builtin::ByteOrder::kLittle;
  const builtin::UintWidth width = WidthOf(fn.name);
  if (fn.name.starts_with("decode")) {
    uint64_t result = 0;
    if (Error err = builtin::CallDecodeUint(order, width, Arg(info, 0), &result)) {
      InterruptScript(isolate, err);
      return;
    }
    info.GetReturnValue().Set(UintToScript(isolate, result));
    return;
  }
  const std::vector<uint8_t> bytes = builtin::CallEncodeUint(order, width, Arg(info, 0));
  v8::Local<v8::Value> buffer;
  if (Error err = BytesToBuffer(context, bytes, &buffer)) {
    InterruptScript(isolate, err);
    return;
  }
  info.GetReturnValue().Set(buffer);
}

Error ApplyByteCodec(ScriptVM& vm) {
  v8::Isolate* isolate = vm.isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // Both objects are defined before any function is put on them.
  v8::Local<v8::Object> objects[2];
  const std::string_view names[2] = {builtin::kByteCodecFunctions.front().object,
                                     builtin::kByteCodecFunctions.back().object};
  for (int i = 0; i < 2; ++i) {
    if (Error err = NewGlobalObject(context, names[i], &objects[i])) {
      return builtin::InstallError(builtin::kByteCodecFunctions[i * 6], err);
    }
  }
  for (uint32_t i = 0; i < builtin::kByteCodecFunctions.size(); ++i) {
    const BuiltinFunction& fn = builtin::kByteCodecFunctions[i];
    v8::Local<v8::Object> target = fn.object == names[0] ? objects[0] : objects[1];
    if (Error err =
            Put(context, target, fn, ByteCodecCall, v8::Integer::NewFromUnsigned(isolate, i))) {
      return err;
    }
  }
  return Error();
}

// ---- splitters ----

// A split function is a small script function over a native core. The script function reads the
// data's `buffer`, `offset` and `length` with the engine's inline caches (a native function reads
// each through a generic lookup, and `offset` is the Buffer library's getter, a call back into
// script); the core takes what was read, runs the splitter and leaves the result's numbers in a
// typed array, from which the script function builds the result: undefined, {drop} or {drop,
// package: {start, length, next}}, fresh plain objects with these data members in this order.
//
// What is read, in which order, and what a failure gives is exactly the native reading's
// (BufferToBytes and the built-ins' empty-ArrayBuffer rule): the core decides every error, the
// script function only reads. The native reading goes on after an exception thrown by a getter
// or a valueOf (the member then counts as missing, or as NaN) and the last such exception is
// thrown when the call returns, unless an error ended the script; the script function does the
// same.
//
// core(step, data, ...) steps:
//   0 (data)                          data is no object: the whole native reading (an error)
//   1 (data, buffer)                  buffer was read: -1 if it is an ArrayBuffer, else the error
//   2 (data)                          reading buffer threw: the error
//   3 (data, buffer, offset, length)  ToNumber of offset and length, -1 for a missing member
// Every step but 1 with an ArrayBuffer returns 0 (no result), 1 (drop) or 2 (package) with the
// numbers in the Int32Array `small`, or 3 and 4 with them in the Float64Array `out` (over the same
// store) when one of them is beyond 32 bits. Numbers read from an Int32Array are stored in the
// result as small integers, as the engine stores integer literals, and read back without boxing.
constexpr const char* kSplitWrapperSource = R"((function (core, out, small) {
  'use strict';
  var none = {};
  return function (client, data) {
    if (data === undefined || data === null || data !== data) return undefined;
    var type = typeof data, kind, pending = none, buffer, offset, length;
    if (type !== 'object' && type !== 'function') {
      kind = core(0, data);
    } else {
      try { buffer = data.buffer; } catch (e) { pending = e; }
      kind = pending === none ? core(1, data, buffer) : core(2, data);
      if (kind < 0) {
        try { offset = data.offset; } catch (e) { pending = e; offset = none; }
        if (offset === undefined) {
          try { if (!('offset' in data)) offset = none; } catch (e) { pending = e; offset = none; }
        }
        if (offset === none) offset = -1;
        else try { offset = +offset; } catch (e) { pending = e; offset = NaN; }
        try { length = data.length; } catch (e) { pending = e; length = none; }
        if (length === undefined) {
          try { if (!('length' in data)) length = none; } catch (e) { pending = e; length = none; }
        }
        if (length === none) length = -1;
        else try { length = +length; } catch (e) { pending = e; length = NaN; }
        kind = core(3, data, buffer, offset, length);
      }
    }
    if (pending !== none) throw pending;
    switch (kind) {
      case 1: return {drop: small[0]};
      case 2: return {drop: small[0], package: {start: small[1], length: small[2], next: small[3]}};
      case 3: return {drop: out[0]};
      case 4: return {drop: out[0], package: {start: out[1], length: out[2], next: out[3]}};
    }
    return undefined;
  };
}))";

// What the core of one split function holds: the splitter and the store of its last result.
struct SplitState {
  std::unique_ptr<builtin::SplitFn> fn;
  std::shared_ptr<v8::BackingStore> out;  // drop, start, length, next: 4 doubles or 4 int32
};

void SplitCore(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const auto* state = static_cast<const SplitState*>(info.Data().As<v8::External>()->Value());
  const int32_t step = info[0]->Int32Value(context).FromMaybe(0);
  v8::Local<v8::Value> data = info[1];
  std::optional<builtin::Result> result;
  Error err;
  if (step == 0 || !data->IsObject()) {
    err = builtin::CallSplitFn(*state->fn, ToScriptArg(context, data), &result);
  } else {
    Error read;
    std::span<const uint8_t> bytes;
    v8::Local<v8::Value> buffer = info[2];
    if (step == 1 && buffer->IsArrayBuffer()) {
      info.GetReturnValue().Set(-1);
      return;
    }
    if (step == 3 && buffer->IsArrayBuffer()) {
      read = ArrayBufferBytes(buffer.As<v8::ArrayBuffer>(),
                              builtin::NumberToInt64(info[3]->NumberValue(context).FromMaybe(0)),
                              builtin::NumberToInt64(info[4]->NumberValue(context).FromMaybe(0)),
                              &bytes);
    } else {
      const bool has_member = step != 1 || !buffer->IsUndefined() ||
                              data.As<v8::Object>()
                                  ->Has(context, ScriptIsolate::NameIn(isolate, "buffer"))
                                  .FromMaybe(false);
      read = NotArrayBufferError(has_member);
    }
    if (read && OverEmptyArrayBuffer(context, data)) {
      read = Error();
      bytes = {};
    }
    builtin::ScriptArg arg;
    arg.valid = true;
    arg.bytes = [&](std::span<const uint8_t>* out) {
      *out = bytes;
      return read;
    };
    err = builtin::CallSplitFn(*state->fn, arg, &result);
  }
  if (err) {
    InterruptScript(isolate, err);
    return;
  }
  if (!result) {
    info.GetReturnValue().Set(0);
    return;
  }
  const int count = result->package ? 4 : 1;
  const int64_t numbers[4] = {result->drop, result->package ? result->package->start : 0,
                              result->package ? result->package->length : 0,
                              result->package ? result->package->next : 0};
  const bool small = std::all_of(numbers, numbers + count, [](int64_t n) {
    return n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
  });
  void* store = state->out->Data();
  for (int i = 0; i < count; ++i) {
    if (small) {
      static_cast<int32_t*>(store)[i] = static_cast<int32_t>(numbers[i]);
    } else {
      static_cast<double*>(store)[i] = static_cast<double>(numbers[i]);
    }
  }
  info.GetReturnValue().Set((small ? 0 : 2) + (result->package ? 2 : 1));
}

// The function that makes split functions, compiled once per context and kept on its global
// object under a private key (invisible to scripts). Its script has no name, so that an exception
// thrown inside a split function (a valueOf of the data's offset, say) carries no made-up place.
v8::MaybeLocal<v8::Function> SplitWrapperMaker(v8::Local<v8::Context> context) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Private> key =
      v8::Private::ForApi(isolate, ScriptIsolate::NameIn(isolate, "split function maker"));
  v8::Local<v8::Object> global = context->Global();
  v8::Local<v8::Value> kept;
  if (global->GetPrivate(context, key).ToLocal(&kept) && kept->IsFunction()) {
    return kept.As<v8::Function>();
  }
  v8::Local<v8::Value> maker;
  if (RunScriptText(isolate, context, "", kSplitWrapperSource, &maker) || !maker->IsFunction() ||
      !global->SetPrivate(context, key, maker).FromMaybe(false)) {
    return {};
  }
  return maker.As<v8::Function>();
}

// The script split function over `fn`.
Error NewSplitFunction(v8::Local<v8::Context> context, std::unique_ptr<builtin::SplitFn> fn,
                       v8::Local<v8::Function>* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::ArrayBuffer> store;
  if (Error err = NewArrayBufferCopy(isolate, std::vector<uint8_t>(4 * sizeof(double)), &store)) {
    return err;
  }
  auto state = std::make_shared<SplitState>(SplitState{std::move(fn), store->GetBackingStore()});
  v8::TryCatch guard(isolate);
  v8::Local<v8::Function> core;
  v8::Local<v8::Function> maker;
  v8::Local<v8::Value> made;
  v8::Local<v8::Value> args[3];
  if (!v8::Function::New(context, SplitCore, v8::External::New(isolate, state.get()))
           .ToLocal(&core) ||
      !SplitWrapperMaker(context).ToLocal(&maker)) {
    return Error::New("cannot create the split function");
  }
  args[0] = core;
  args[1] = v8::Float64Array::New(store, 0, 4);
  args[2] = v8::Int32Array::New(store, 0, 4);
  if (!maker->Call(context, v8::Undefined(isolate), 3, args).ToLocal(&made) ||
      !made->IsFunction()) {
    return Error::New("cannot create the split function");
  }
  // The core, and so the splitter, lives as long as the split function holds it.
  ScriptVM::FromContext(context)->TieToObject(core, std::move(state));
  *out = made.As<v8::Function>();
  return Error();
}

void SplitterFactoryCall(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::unique_ptr<builtin::SplitFn> split;
  Error err;
  switch (info.Data().As<v8::Uint32>()->Value()) {
    case 0:
      err = builtin::CallCreateDelimiterSplitFn(Arg(info, 0), &split);
      break;
    case 1:
      err = builtin::CallCreateFixedLengthSplitFn(Arg(info, 0), Arg(info, 1), &split);
      break;
    default:
      err = builtin::CallCreateStartEndDelimiterSplitFn(Arg(info, 0), Arg(info, 1), &split);
      break;
  }
  if (err) {
    InterruptScript(isolate, err);
    return;
  }
  v8::Local<v8::Function> function;
  if (Error err = NewSplitFunction(context, std::move(split), &function)) {
    InterruptScript(isolate, err);
    return;
  }
  info.GetReturnValue().Set(function);
}

Error ApplySplitter(ScriptVM& vm) {
  v8::Isolate* isolate = vm.isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  for (uint32_t i = 0; i < builtin::kSplitterFactories.size(); ++i) {
    if (Error err = Put(context, context->Global(), builtin::kSplitterFactories[i],
                        SplitterFactoryCall, v8::Integer::NewFromUnsigned(isolate, i))) {
      return err;
    }
  }
  return Error();
}

}  // namespace

OptionPtr CrcOption() { return std::make_shared<OptionFn>(ApplyCrc); }
OptionPtr ByteCodecOption() { return std::make_shared<OptionFn>(ApplyByteCodec); }
OptionPtr SplitterOption() { return std::make_shared<OptionFn>(ApplySplitter); }

}  // namespace tcd::script::bindings
