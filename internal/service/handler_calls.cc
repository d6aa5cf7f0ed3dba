#include "internal/service/handler_calls.h"

#include <v8.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/service/script/script_isolate.h"
#include "internal/service/script/script_value.h"
#include "internal/service/script/script_vm.h"
#include "sdk/utils/format.h"
#include "sdk/utils/json/json_reader.h"
#include "sdk/utils/strings.h"

namespace tcd {
namespace {

using script::ScriptIsolate;
using script::ScriptVM;

// A string's UTF-8 text, the way v8::String::Utf8Value writes it, without its extra allocation.
std::string Utf8(v8::Isolate* isolate, v8::Local<v8::String> s) {
  std::string out(static_cast<size_t>(s->Utf8Length(isolate)), '\0');
  if (!out.empty())
    s->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr,
                 v8::String::NO_NULL_TERMINATION);
  return out;
}

// A value as the debug lines show it: objects as JSON text where they have one.
std::string ShowValue(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  v8::TryCatch guard(context->GetIsolate());
  v8::Local<v8::String> json;
  if (value->IsObject() && v8::JSON::Stringify(context, value).ToLocal(&json)) {
    return *v8::String::Utf8Value(context->GetIsolate(), json);
  }
  return *v8::String::Utf8Value(context->GetIsolate(), value);
}

// Whether a string survives the trip through JSON text: lone surrogates are written as escapes
// that the JSON reader rejects.
bool WellFormed(v8::Isolate* isolate, v8::Local<v8::String> s) {
  if (s->IsOneByte()) return true;
  std::vector<uint16_t> units(static_cast<size_t>(s->Length()));
  s->Write(isolate, units.data(), 0, static_cast<int>(units.size()),
           v8::String::NO_NULL_TERMINATION);
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// An object that JSON writes member by member: no toJSON, no wrapper of a primitive, no proxy.
bool PlainObject(v8::Local<v8::Context> context, v8::Local<v8::Value> v,
                 v8::Local<v8::String> to_json) {
  if (!v->IsObject() || v->IsFunction() || v->IsProxy() || v->IsNumberObject() ||
      v->IsStringObject() || v->IsBooleanObject() || v->IsBigIntObject() || v->IsSymbolObject())
    return false;
  v8::Local<v8::Value> fn;
  return v.As<v8::Object>()->Get(context, to_json).ToLocal(&fn) && fn->IsUndefined();
}

// A number as the JSON reader hands it over after the number was written as text.
nlohmann::json NumberJson(double d) {
  if (!std::isfinite(d)) return nullptr;  // JSON writes NaN and the infinities as null
  if (d == std::trunc(d)) {
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
    if (d < 0 && d >= -9223372036854775808.0) return static_cast<int64_t>(d);
  }
  return d;
}

// A primitive member value; false for anything that needs the full JSON rules.
bool PrimitiveJson(v8::Isolate* isolate, v8::Local<v8::Value> v, nlohmann::json* out) {
  if (v->IsNumber()) {
    *out = NumberJson(v.As<v8::Number>()->Value());
  } else if (v->IsString()) {
    if (!WellFormed(isolate, v.As<v8::String>())) return false;
    *out = Utf8(isolate, v.As<v8::String>());
  } else if (v->IsBoolean()) {
    *out = v->IsTrue();
  } else if (v->IsNull()) {
    *out = nullptr;
  } else {
    return false;
  }
  return true;
}

// Reads the parse handler's result straight from the script value when it is a list of plain
// records whose members are plain values: the usual result, read without writing and reading
// JSON text. Gives false for anything else (also for keys that match only without regard to
// case), which then goes the JSON way with its exact rules and error texts; when it gives true,
// the records are those the JSON way would have given.
bool ReadRecordsDirect(ScriptIsolate& owner, v8::Local<v8::Context> context,
                       v8::Local<v8::Value> result, std::vector<ParsedRecord>* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::TryCatch guard(isolate);
  v8::Local<v8::String> to_json = owner.Name("toJSON");
  v8::Local<v8::String> id_name = owner.Name("id");
  v8::Local<v8::String> time_name = owner.Name("time");
  v8::Local<v8::String> values_name = owner.Name("values");
  if (!result->IsArray() || !PlainObject(context, result, to_json)) return false;
  auto list = result.As<v8::Array>();
  const auto filter =
      static_cast<v8::PropertyFilter>(v8::PropertyFilter::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS);
  // The length is read once, as JSON does: a getter may change it meanwhile.
  const uint32_t count = list->Length();
  std::vector<ParsedRecord> records;
  for (uint32_t i = 0; i < count; ++i) {
    v8::Local<v8::Value> item;
    if (!list->Get(context, i).ToLocal(&item) || item->IsArray() ||
        !PlainObject(context, item, to_json))
      return false;
    auto record = item.As<v8::Object>();
    v8::Local<v8::Array> keys;
    if (!record->GetOwnPropertyNames(context, filter, v8::KeyConversionMode::kConvertToString)
             .ToLocal(&keys))
      return false;
    ParsedRecord& r = records.emplace_back();
    for (uint32_t k = 0; k < keys->Length(); ++k) {
      v8::Local<v8::Value> key, value;
      if (!keys->Get(context, k).ToLocal(&key) || !key->IsString() ||
          !WellFormed(isolate, key.As<v8::String>()) || !record->Get(context, key).ToLocal(&value))
        return false;
      // Own property names are internalized strings: equal names are the same string.
      if (key->StrictEquals(id_name)) {
        if (value->IsUndefined()) continue;
        if (!value->IsString() || !WellFormed(isolate, value.As<v8::String>())) return false;
        r.ID = Utf8(isolate, value.As<v8::String>());
      } else if (key->StrictEquals(time_name)) {
        if (value->IsUndefined()) continue;
        if (!value->IsNumber()) return false;
        double t = value.As<v8::Number>()->Value();
        // Beyond 2^53 the text form of the number is not worth second-guessing.
        if (!std::isfinite(t) || t != std::trunc(t) || std::fabs(t) > 9007199254740992.0)
          return false;
        r.Time = static_cast<int64_t>(t);
      } else if (key->StrictEquals(values_name)) {
        if (value->IsUndefined()) continue;
        if (value->IsArray() || !PlainObject(context, value, to_json)) return false;
        auto values = value.As<v8::Object>();
        v8::Local<v8::Array> tags;
        if (!values->GetOwnPropertyNames(context, filter, v8::KeyConversionMode::kConvertToString)
                 .ToLocal(&tags))
          return false;
        for (uint32_t t = 0; t < tags->Length(); ++t) {
          v8::Local<v8::Value> tag, v;
          if (!tags->Get(context, t).ToLocal(&tag) || !tag->IsString() ||
              !WellFormed(isolate, tag.As<v8::String>()) || !values->Get(context, tag).ToLocal(&v))
            return false;
          if (v->IsUndefined()) continue;  // JSON leaves the member out
          nlohmann::json j;
          if (!PrimitiveJson(isolate, v, &j)) return false;
          r.Values[Utf8(isolate, tag.As<v8::String>())] = std::move(j);
        }
      } else if (std::string name = Utf8(isolate, key.As<v8::String>());
                 EqualFoldAscii(name, "id") || EqualFoldAscii(name, "time") ||
                 EqualFoldAscii(name, "values")) {
        return false;
      } else {
        // Ignored by the reader, but JSON must still be able to write it.
        nlohmann::json unused;
        if (!value->IsUndefined() && !PrimitiveJson(isolate, value, &unused)) return false;
      }
    }
  }
  if (guard.HasCaught()) return false;
  *out = std::move(records);
  return true;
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
    if (ReadRecordsDirect(*vm.shared_isolate(), context, result, &out.records)) {
      out.kind = ParseAnswer::kRecords;
      if (out.records.empty()) out.shown = "[]";
      return out;
    }
    v8::TryCatch guard(scope.isolate());
    v8::Local<v8::String> text;
    if (!v8::JSON::Stringify(context, result).ToLocal(&text)) {
      out.kind = ParseAnswer::kBadValue;
      out.error = Error::New("json: the value cannot be written as JSON");
      out.shown = ShowValue(context, result);
      return out;
    }
    json_text = *v8::String::Utf8Value(scope.isolate(), text);
  }
  Error err = DecodeJson(json_text, [&](ValueReader root) {
    root.List(&out.records, [](ValueReader v, ParsedRecord* r) {
      ObjectView o = v.Object();
      o.Text("id", &r->ID);
      o.Integer("time", &r->Time);
      o.Map("values", &r->Values, [](ValueReader item, nlohmann::json* value) { item.Any(value); });
    });
  });
  out.shown = std::move(json_text);
  if (err) {
    out.kind = ParseAnswer::kBadValue;
    out.error = std::move(err);
    out.records.clear();
    return out;
  }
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
