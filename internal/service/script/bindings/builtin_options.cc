#include "internal/service/script/bindings/builtin_options.h"

#include <memory>
#include <string_view>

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

// `key` is a string literal.
bool SetNumber(v8::Local<v8::Context> context, v8::Local<v8::Object> object, const char* key,
               int64_t value) {
  v8::Isolate* isolate = context->GetIsolate();
  return object
      ->CreateDataProperty(context, ScriptIsolate::NameIn(isolate, key),
                           v8::Number::New(isolate, static_cast<double>(value)))
      .FromMaybe(false);
}

// The script form of a split result: undefined for no result, else {drop, package?}.
v8::Local<v8::Value> ResultToScript(v8::Local<v8::Context> context,
                                    const std::optional<builtin::Result>& result) {
  v8::Isolate* isolate = context->GetIsolate();
  if (!result) return v8::Undefined(isolate);
  v8::Local<v8::Object> object = v8::Object::New(isolate);
  bool ok = SetNumber(context, object, "drop", result->drop);
  if (result->package) {
    v8::Local<v8::Object> package = v8::Object::New(isolate);
    for (const auto& [key, value] : result->package->ToMap()) {
      ok = ok && SetNumber(context, package, key.data(), value);
    }
    ok = ok &&
         object->CreateDataProperty(context, ScriptIsolate::NameIn(isolate, "package"), package)
             .FromMaybe(false);
  }
  // Only an interrupted or exhausted isolate fails here; the caller's script is stopping anyway.
  return ok ? v8::Local<v8::Value>(object) : v8::Local<v8::Value>(v8::Undefined(isolate));
}

void SplitCall(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const auto* fn = static_cast<const builtin::SplitFn*>(info.Data().As<v8::External>()->Value());
  std::optional<builtin::Result> result;
  if (Error err = builtin::CallSplitFn(*fn, Arg(info, 1), &result)) {
    InterruptScript(isolate, err);
    return;
  }
  info.GetReturnValue().Set(ResultToScript(context, result));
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
  std::shared_ptr<builtin::SplitFn> shared(std::move(split));
  v8::Local<v8::Function> function;
  if (!v8::Function::New(context, SplitCall, v8::External::New(isolate, shared.get()))
           .ToLocal(&function)) {
    return;
  }
  // The split function lives as long as the script holds it.
  ScriptVM::FromContext(context)->TieToObject(function, shared);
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
