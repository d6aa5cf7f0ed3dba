#include "internal/service/handler_calls.h"

#include <v8.h>

#include "internal/service/records/records_json.h"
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

}  // namespace

SplitAnswer CallSplitHandler(ScriptVM& vm, std::span<const uint8_t> data, bool show) {
  SplitAnswer out;
  ScriptVM::Scope scope(vm);
  v8::Local<v8::Context> context = scope.context();
  v8::Isolate* isolate = scope.isolate();
  v8::Local<v8::Value> result;
  if (Error err = CallWithBytes(vm, scope, data, &result)) {
    out.kind = SplitAnswer::kFailed;
    out.error = std::move(err);
    return out;
  }
  if (show) out.shown = ShowValue(context, result);

  if (!script::IsValid(result)) return out;
  v8::Local<v8::Object> obj;
  if (!result->ToObject(context).ToLocal(&obj)) return out;
  ScriptIsolate& owner = *vm.shared_isolate();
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
    out.kind = SplitAnswer::kDrop;
    out.drop = drop;
    return out;
  }
  v8::Local<v8::Value> pkg;
  if (!obj->Get(context, owner.Name("package")).ToLocal(&pkg) || !script::IsValid(pkg)) return out;
  v8::Local<v8::Object> p;
  if (!pkg->ToObject(context).ToLocal(&p)) return out;
  auto defined = [&](const char* name, int64_t* n) {
    v8::Local<v8::Value> v;
    if (!p->Get(context, owner.Name(name)).ToLocal(&v) || v->IsUndefined()) return false;
    v8::TryCatch guard(isolate);
    if (!v->IntegerValue(context).To(n)) *n = 0;
    return true;
  };
  if (!defined("start", &out.start) || !defined("length", &out.length) ||
      !defined("next", &out.next))
    return out;
  out.kind = SplitAnswer::kPacket;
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
