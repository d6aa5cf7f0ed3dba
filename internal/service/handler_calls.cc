#include "internal/service/handler_calls.h"

#include <v8.h>

#include <vector>

#include "internal/service/records/records_json.h"
#include "internal/service/script/builtin/script_arg.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/script/script_value.h"
#include "internal/service/script/script_vm.h"
#include "internal/service/script/v8_util.h"
#include "sdk/utils/format.h"

namespace tcd {
namespace {

using script::ScriptIsolate;
using script::ScriptVM;

// A value as the debug lines show it: objects as JSON text where they have one.
std::string ShowValue(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  v8::TryCatch guard(context->GetIsolate());
  v8::Local<v8::String> json;
  if (value->IsObject() && v8::JSON::Stringify(context, value).ToLocal(&json)) {
    return *v8::String::Utf8Value(context->GetIsolate(), json);
  }
  return *v8::String::Utf8Value(context->GetIsolate(), value);
}

// Calls the handler with the client object and `bytes` as a Buffer, under `scope`.
Error CallWithBytes(ScriptVM& vm, ScriptVM::Scope& scope, std::span<const uint8_t> bytes,
                    v8::Local<v8::Value>* result) {
  v8::Local<v8::Value> buffer;
  if (Error err = vm.NewBuffer(bytes, &buffer)) return err;
  v8::Local<v8::Value> args[] = {buffer};
  return vm.CallWithClient(scope, args, result);
}

// The split handler is called through a script function that reads its result in script code,
// with the engine's inline caches, where each member read through the API is a generic lookup.
// It reads exactly what the native reading below would, in the same order and with the same
// treatment of exceptions (a member whose read throws is missing; a conversion that throws gives
// 0), and writes the answer to `out`: out[0] = 0 (no answer), 1 (drop out[1]), 2 (package
// out[2..4]); 3 and 4 hand the native reading the returned value: the result itself (a primitive,
// or when the result is to be shown), or a package that is a primitive after a drop that was not
// taken. Numbers are passed as ToNumber gives them; "drop > 0" of the integer is "drop >= 1".
constexpr const char* kSplitReaderSource = R"((function (out) {
  'use strict';
  return function (handler, client, data, show) {
    var r = handler(client, data);
    if (show) { out[0] = 3; return r; }
    if (r === undefined || r === null || r !== r) { out[0] = 0; return; }
    if (typeof r !== 'object' && typeof r !== 'function') { out[0] = 3; return r; }
    var v, n = 0, has = false;
    try { v = r.drop; } catch (e) { v = undefined; }
    if (v !== undefined) {
      has = !(v === null || v !== v);
      try { n = +v; } catch (e) { n = 0; }
    }
    if (has && n >= 1) { out[0] = 1; out[1] = n; return; }
    var p;
    try { p = r.package; } catch (e) { out[0] = 0; return; }
    if (p === undefined || p === null || p !== p) { out[0] = 0; return; }
    if (typeof p !== 'object' && typeof p !== 'function') { out[0] = 4; return p; }
    out[0] = 0;
    try { v = p.start; } catch (e) { return; }
    if (v === undefined) return;
    try { out[2] = +v; } catch (e) { out[2] = 0; }
    try { v = p.length; } catch (e) { return; }
    if (v === undefined) return;
    try { out[3] = +v; } catch (e) { out[3] = 0; }
    try { v = p.next; } catch (e) { return; }
    if (v === undefined) return;
    try { out[4] = +v; } catch (e) { out[4] = 0; }
    out[0] = 2;
  };
}))";

// The runtime's split reader, made on first use. Its script has no name: an exception thrown
// inside it (none leaves it but the handler's own) would name no made-up place.
bool SplitReader(ScriptVM& vm, ScriptVM::Scope& scope, v8::Local<v8::Function>* function,
                 const double** out) {
  ScriptVM::Helper& reader = vm.split_reader();
  v8::Isolate* isolate = scope.isolate();
  if (reader.function.IsEmpty()) {
    v8::Local<v8::Context> context = scope.context();
    v8::TryCatch guard(isolate);
    v8::Local<v8::Value> maker, made;
    v8::Local<v8::ArrayBuffer> store;
    if (script::NewArrayBufferCopy(isolate, std::vector<uint8_t>(5 * sizeof(double)), &store) ||
        script::RunScriptText(isolate, context, "", kSplitReaderSource, &maker) ||
        !maker->IsFunction()) {
      return false;
    }
    v8::Local<v8::Value> args[] = {v8::Float64Array::New(store, 0, 5)};
    if (!maker.As<v8::Function>()->Call(context, v8::Undefined(isolate), 1, args).ToLocal(&made) ||
        !made->IsFunction()) {
      return false;
    }
    reader.function.Reset(isolate, made.As<v8::Function>());
    reader.store = store->GetBackingStore();
  }
  *function = reader.function.Get(isolate);
  *out = static_cast<const double*>(reader.store->Data());
  return true;
}

// The native reading of a split result `value`, from `step`: kResult (all of it) or kPackage (the
// package member's value, after a drop that was not taken).
enum class ReadStep { kResult, kPackage };
void ReadSplitResult(ScriptVM& vm, ScriptVM::Scope& scope, v8::Local<v8::Value> value,
                     ReadStep step, SplitAnswer* out) {
  v8::Local<v8::Context> context = scope.context();
  v8::Isolate* isolate = scope.isolate();
  ScriptIsolate& owner = *vm.shared_isolate();
  v8::Local<v8::Value> pkg = value;
  if (step == ReadStep::kResult) {
    if (!script::IsValid(value)) return;
    v8::Local<v8::Object> obj;
    if (!value->ToObject(context).ToLocal(&obj)) return;
    auto member = [&](v8::Local<v8::Object> o, const char* name, bool* present) -> int64_t {
      v8::Local<v8::Value> v;
      *present = o->Get(context, owner.Name(name)).ToLocal(&v) && !v->IsUndefined();
      if (!*present) return 0;
      *present = script::IsValid(v);
      v8::TryCatch guard(isolate);
      int64_t n = 0;
      if (!v->IntegerValue(context).To(&n)) return 0;
      return n;
    };
    bool has = false;
    int64_t drop = member(obj, "drop", &has);
    if (has && drop > 0) {
      out->kind = SplitAnswer::kDrop;
      out->drop = drop;
      return;
    }
    if (!obj->Get(context, owner.Name("package")).ToLocal(&pkg) || !script::IsValid(pkg)) return;
  }
  v8::Local<v8::Object> p;
  if (!pkg->ToObject(context).ToLocal(&p)) return;
  auto defined = [&](const char* name, int64_t* n) {
    v8::Local<v8::Value> v;
    if (!p->Get(context, owner.Name(name)).ToLocal(&v) || v->IsUndefined()) return false;
    v8::TryCatch guard(isolate);
    if (!v->IntegerValue(context).To(n)) *n = 0;
    return true;
  };
  if (!defined("start", &out->start) || !defined("length", &out->length) ||
      !defined("next", &out->next))
    return;
  out->kind = SplitAnswer::kPacket;
}

}  // namespace

SplitAnswer CallSplitHandler(ScriptVM& vm, std::span<const uint8_t> data, bool show) {
  SplitAnswer out;
  ScriptVM::Scope scope(vm);
  v8::Local<v8::Context> context = scope.context();
  v8::Local<v8::Function> reader;
  const double* answer = nullptr;
  v8::Local<v8::Value> buffer;
  v8::Local<v8::Value> result;
  Error err = vm.NewBuffer(data, &buffer);
  if (!err) {
    if (SplitReader(vm, scope, &reader, &answer)) {
      v8::Local<v8::Value> args[] = {buffer, v8::Boolean::New(scope.isolate(), show)};
      err = vm.CallThrough(scope, reader, args, &result);
    } else {
      v8::Local<v8::Value> args[] = {buffer};
      err = vm.CallWithClient(scope, args, &result);
    }
  }
  if (err) {
    out.kind = SplitAnswer::kFailed;
    out.error = std::move(err);
    return out;
  }
  if (answer == nullptr || answer[0] == 3) {
    if (show) out.shown = ShowValue(context, result);
    ReadSplitResult(vm, scope, result, ReadStep::kResult, &out);
  } else if (answer[0] == 4) {
    ReadSplitResult(vm, scope, result, ReadStep::kPackage, &out);
  } else if (answer[0] == 1) {
    out.kind = SplitAnswer::kDrop;
    out.drop = script::builtin::NumberToInt64(answer[1]);
  } else if (answer[0] == 2) {
    out.kind = SplitAnswer::kPacket;
    out.start = script::builtin::NumberToInt64(answer[2]);
    out.length = script::builtin::NumberToInt64(answer[3]);
    out.next = script::builtin::NumberToInt64(answer[4]);
  }
  return out;
}

ParseAnswer CallParseHandler(ScriptVM& vm, std::span<const uint8_t> packet, bool show) {
  ParseAnswer out;
  std::string json_text;
  {
    ScriptVM::Scope scope(vm);
    v8::Local<v8::Context> context = scope.context();
    v8::Local<v8::Value> result;
    if (Error err = CallWithBytes(vm, scope, packet, &result)) {
      out.kind = ParseAnswer::kFailed;
      out.error = std::move(err);
      return out;
    }
    if (!script::IsValid(result)) {
      out.kind = ParseAnswer::kNothing;
      if (show) out.shown = ShowValue(context, result);
      return out;
    }
    // The result is read from the JSON text the engine writes for it: its getters and toJSON
    // methods run once, in the order JSON gives them.
    v8::TryCatch guard(scope.isolate());
    v8::Local<v8::String> text;
    if (!v8::JSON::Stringify(context, result).ToLocal(&text)) {
      out.kind = ParseAnswer::kBadValue;
      out.error = Error::New("json: the value cannot be written as JSON");
      out.shown = ShowValue(context, result);
      return out;
    }
    json_text = script::ToUtf8(scope.isolate(), text);
  }
  if (!records::ReadRecordsFast(json_text, &out.records)) {
    if (Error err = records::DecodeRecordsJson(json_text, &out.records)) {
      out.kind = ParseAnswer::kBadValue;
      out.error = std::move(err);
      out.records.clear();
      out.shown = std::move(json_text);
      return out;
    }
  }
  out.shown = std::move(json_text);
  out.kind = ParseAnswer::kRecords;
  return out;
}

Error CallCommandHandler(ScriptVM& vm, const std::string& serialNo, const std::string& tableId,
                         const std::string& customId, const std::string& command_json,
                         std::vector<uint8_t>* bytes, std::optional<std::string>* shown) {
  ScriptVM::Scope scope(vm);
  v8::Isolate* isolate = scope.isolate();
  v8::Local<v8::Context> context = scope.context();
  v8::Local<v8::Value> cmd;
  {
    v8::TryCatch guard(isolate);
    v8::Local<v8::String> text;
    if (!v8::String::NewFromUtf8(isolate, command_json.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(command_json.size()))
             .ToLocal(&text) ||
        !v8::JSON::Parse(context, text).ToLocal(&cmd)) {
      Error e = Error::New("the command cannot be read as JSON");
      return Error::Wrap(Sprintf("解析指令参数失败, %+v", e), e);
    }
  }
  v8::Local<v8::Value> args[] = {
      v8::String::NewFromUtf8(isolate, serialNo.c_str()).ToLocalChecked(),
      v8::String::NewFromUtf8(isolate, tableId.c_str()).ToLocalChecked(),
      v8::String::NewFromUtf8(isolate, customId.c_str()).ToLocalChecked(), cmd};
  v8::Local<v8::Value> result;
  if (Error e = vm.CallWithClient(scope, args, &result))
    return Error::Wrap(Sprintf("执行指令脚本失败, %+v", e), e);
  if (shown) *shown = ShowValue(context, result);
  std::span<const uint8_t> view;
  if (Error e = vm.BufferToBytes(result, &view))
    return Error::Wrap("指令脚本返回结果不是有效的 Buffer 对象", e);
  bytes->assign(view.begin(), view.end());
  return Error();
}

}  // namespace tcd
