/*
 * Gives scripts a way to call the platform's table API and get a plain result object back. A
 * callback wraps its V8 arguments in a Call, refuses empty or malformed input, turns the arguments
 * into strings and JSON, and then runs the request with the isolate released. Script values are
 * therefore converted before the request, and script results are built only after it has returned.
 * InstallWorkTableMembers ties the callbacks to one shared WorkTableBinding, through which they
 * reach the project, the client and the log fields.
 */
#include "internal/service/script/api/work_table.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "internal/service/script/script_isolate.h"
#include "internal/service/script/script_value.h"
#include "internal/service/script/script_vm.h"
#include "internal/service/script/v8_util.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"
#include "sdk/utils/json/json_value.h"
#include "sdk/utils/unicode_space.h"

namespace tcd::script::api {
namespace {

using nlohmann::json;

// Deeper values (a cyclic object) are cut off as null rather than followed for ever.
constexpr int kMaxExportDepth = 64;

// The text of a date as the platform's JSON carries times (RFC 3339, UTC, fraction trimmed).
json DateText(double ms) {
  if (!std::isfinite(ms)) return nullptr;
  // Floors rather than truncates so that times before 1970 keep a fraction from 0 to 999: -1 ms
  // gives second -1 and millis 999, printed as 1969-12-31T23:59:59.999Z.
  auto total = static_cast<int64_t>(std::floor(ms / 1000));
  auto millis = static_cast<int>(ms - static_cast<double>(total) * 1000);
  std::time_t secs = static_cast<std::time_t>(total);
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return nullptr;
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Zero milliseconds print no fraction at all. Otherwise trailing zeros go, 500 giving .5 and 120
  // giving .12; the loop stops before the dot because a non-zero digit remains.
  if (millis > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%03d", millis);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// The engine's standard export of a script value: objects become maps of their own enumerable
// string keys, arrays lists, integral numbers integers; functions and symbols have no JSON form.
json Export(v8::Local<v8::Context> context, v8::Local<v8::Value> value, int depth = 0) {
  v8::Isolate* isolate = context->GetIsolate();
  if (value.IsEmpty() || value->IsUndefined() || value->IsNull()) return nullptr;
  if (value->IsBoolean()) return value->IsTrue();
  if (value->IsNumber()) {
    double d = value.As<v8::Number>()->Value();
    // The bound lies under the int64 maximum, about 9.223e18, so the cast cannot overflow.
    // Negative zero stays a double, since an integer would lose its sign. 3.0 exports as 3, while
    // 1e19 and 2.5 stay doubles.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18 &&
        !(d == 0 && std::signbit(d)))
      return static_cast<int64_t>(d);
    return d;
  }
  if (value->IsBigInt()) {
    bool lossless = false;
    int64_t v = value.As<v8::BigInt>()->Int64Value(&lossless);
    if (lossless) return v;
    return ToUtf8(isolate, value);
  }
  if (value->IsString()) return ToUtf8(isolate, value);
  // The depth test sits after the scalars, so strings and numbers still export at depth 64,
  // whereas an array, object or date there becomes null.
  if (value->IsSymbol() || value->IsFunction() || depth >= kMaxExportDepth) return nullptr;
  // Must come before the general object branch: a date normally has no own enumerable keys and
  // would export as an empty object.
  if (value->IsDate()) return DateText(value.As<v8::Date>()->ValueOf());
  // Getters and proxy traps can run script and throw here. The guard swallows such an exception,
  // so the member concerned becomes null and the export goes on.
  v8::TryCatch guard(isolate);
  if (value->IsArray()) {
    v8::Local<v8::Array> array = value.As<v8::Array>();
    json out = json::array();
    // Length is read again on each pass because a getter may shrink or grow the array. Holes read
    // as undefined, so [1,,3] exports as [1,null,3].
    for (uint32_t i = 0; i < array->Length(); ++i) {
      v8::Local<v8::Value> item;
      out.push_back(array->Get(context, i).ToLocal(&item) ? Export(context, item, depth + 1)
                                                          : json(nullptr));
    }
    return out;
  }
  if (!value->IsObject()) return nullptr;
  v8::Local<v8::Object> object = value.As<v8::Object>();
  json out = json::object();
  v8::Local<v8::Array> keys;
  if (!object
           ->GetOwnPropertyNames(
               context, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
               v8::KeyConversionMode::kConvertToString)
           .ToLocal(&keys))
    return out;
  for (uint32_t i = 0; i < keys->Length(); ++i) {
    v8::Local<v8::Value> key;
    v8::Local<v8::Value> item;
    if (!keys->Get(context, i).ToLocal(&key)) continue;
    std::string name = ToUtf8(isolate, key);
    // A key whose value is undefined or a function is kept with null, unlike in JSON.stringify,
    // which drops it.
    out[name] =
        object->Get(context, key).ToLocal(&item) ? Export(context, item, depth + 1) : json(nullptr);
  }
  return out;
}

// A value in the "%v"/"%+v" form of the logs: map[k:v ...], [a b], <nil>.
std::string LogText(const json& v) {
  // Recurses through arrays and objects. Strings are written without quotes and object keys in
  // nlohmann's sorted order, so {"b":"x","a":[1,null]} becomes map[a:[1 <nil>] b:x].
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "<nil>";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float:
      return FormatFloatNatural(v.get<double>());
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + LogText(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += (first ? "" : " ") + it.key() + ":" + LogText(it.value());
        first = false;
      }
      return out + "]";
    }
    case json::value_t::binary:
      return "[]";
  }
  return "";
}

FmtArg Shown(json v) {
  return FmtArg::Custom([v = std::move(v)](bool) { return LogText(v); });
}

Error NoApiClient() { return Error::New("获取客户端错误,客户端是空"); }

// One call of a work-table function.
class Call {
 private:
  // Fields are initialised in declaration order, and log, declared further down, is built from
  // api_. Moving log above api_ would make it read an unset reference.
  const v8::FunctionCallbackInfo<v8::Value>& info_;
  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  const WorkTableBinding& api_;

 public:
  // Valid only during the callback: it keeps a reference to V8's call info and a local handle, so
  // it must not be stored.
  explicit Call(const v8::FunctionCallbackInfo<v8::Value>& info)
      : info_(info),
        isolate_(info.GetIsolate()),
        context_(isolate_->GetCurrentContext()),
        api_(*static_cast<WorkTableBinding*>(info.Data().As<v8::External>()->Value())),
        log(logger::WithContext(logger::NewModuleContext(
            logger::NewTableContext(api_.vm->loggerCtx(), api_.vm->tableId()), "平台接口"))) {}

  v8::Local<v8::Value> Arg(int i) const { return info_[i]; }
  // The ECMAScript string conversion of an argument, trimmed.
  std::string Text(int i) const { return std::string(TrimSpace(ToUtf8(isolate_, info_[i]))); }
  json ExportArg(int i) const { return Export(context_, info_[i]); }

  const std::string& project() const { return api_.projectId; }
  // Runs a platform call with the isolate released: other runtimes of the isolate run meanwhile,
  // and the wait does not count against the script's time limit.
  Error Unlocked(const std::function<Error()>& call) const {
    // Script handles must not be touched while this scope is open, so callers hand over only JSON
    // and strings converted beforehand. The call finishes before this returns, which lets the
    // lambdas capture the caller's locals by reference.
    ScriptIsolate::Unlocked unlocked(info_.GetIsolate());
    return call();
  }
  apiclient::TableDataApi* table_api() const { return api_.apiClient.get(); }

  // Gives the message as a string, whereas FailWith gives an Error object, so a script sees
  // different types for refused input and for a failed platform call.
  void Fail(const std::string& message) { Return(false, V8String(isolate_, message)); }
  void FailWith(const Error& err) {
    Return(false, v8::Exception::Error(V8String(isolate_, err.Text())));
  }
  void Succeed() { Return(true, V8String(isolate_, "OK")); }
  void Succeed(const json& data) {
    Return(true, V8String(isolate_, "OK"), {{"data", FromJson(data)}});
  }
  // The answer's own "error" member: its code and message when it is an object, else its JSON.
  void FailWithAnswerError(const json& err) {
    if (err.is_object()) {
      // A member missing from the answer becomes null rather than being left out: {"code":7} gives
      // code 7 and message null.
      auto member = [&](const char* name) {
        auto it = err.find(name);
        return it == err.end() ? v8::Local<v8::Value>(v8::Null(isolate_)) : FromJson(*it);
      };
      Put({{"success", v8::False(isolate_)},
           {"code", member("code")},
           {"message", member("message")}});
      return;
    }
    std::string text;
    if (EncodeJson(err, &text)) return Fail("未知错误, 请查看控制台日志");
    Fail(text);
  }

  logger::Logger log;

 private:
  using Members = std::vector<std::pair<const char*, v8::Local<v8::Value>>>;

  // Goes through JSON text and the engine's own parser. Invalid UTF-8 is replaced while dumping,
  // because nlohmann's strict mode would throw a C++ exception inside a V8 callback. Text that
  // does not parse yields undefined.
  v8::Local<v8::Value> FromJson(const json& v) {
    v8::TryCatch guard(isolate_);
    v8::Local<v8::Value> out;
    std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!v8::JSON::Parse(context_, V8String(isolate_, text)).ToLocal(&out))
      return v8::Undefined(isolate_);
    return out;
  }
  void Return(bool success, v8::Local<v8::Value> message, Members more = {}) {
    Members members{{"success", v8::Boolean::New(isolate_, success)}, {"message", message}};
    for (auto& m : more) members.push_back(m);
    Put(members);
  }
  void Put(const Members& members) {
    v8::Local<v8::Object> result = v8::Object::New(isolate_);
    for (const auto& [name, value] : members) (void)SetProperty(context_, result, name, value);
    info_.GetReturnValue().Set(result);
  }
};

void SaveWorkTableRow(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Call c(info);
  std::string table = c.Text(0);
  if (table.empty()) {
    c.log.Errorf("新增数据表记录: 数据表标识不能为空");
    return c.Fail("数据表标识不能为空");
  }
  if (!IsValid(c.Arg(1))) {
    c.log.Errorf("新增数据表记录: 记录信息不能为空");
    return c.Fail("记录信息不能为空");
  }
  // Exported before the type check so that the refusal can log what was passed.
  json row = c.ExportArg(1);
  if (!c.Arg(1)->IsObject()) {
    c.log.Errorf("新增数据表记录: 记录信息格式不正确, 必须为 JSON 对象, %+v", Shown(row));
    return c.Fail("记录信息格式不正确, 必须为 JSON 对象");
  }
  c.log.Infof("新增数据表记录: 数据表=%s. %+v", table, Shown(row));
  json answer = json::object();
  Error err = c.Unlocked([&] {
    return c.table_api()
               ? c.table_api()->CreateTableData(CallContext(), c.project(), table, row, &answer)
               : NoApiClient();
  });
  if (err) {
    c.log.Errorf("新增数据表记录: 数据表=%s. 新增数据失败, 记录数据 %+v, %+v", table, Shown(row),
                 err);
    return c.FailWith(err);
  }
  c.log.Infof("新增数据表记录: 数据表=%s. 记录数据 %+v, 响应结果为 %+v", table, Shown(row),
              Shown(answer));
  // {"InsertedID":"a1"} gives the script {success: true, message: "OK", data: "a1"}. An answer
  // without that member is reported as a failure although the platform call itself returned no
  // error.
  if (answer.is_object()) {
    auto id = answer.find("InsertedID");
    if (id != answer.end()) return c.Succeed(*id);
  }
  c.log.Errorf("新增数据表记录: 数据表=%s. 未从返回结果中找到 InsertedID 字段, %+v", table,
               Shown(answer));
  c.Fail("未从返回结果中找到 InsertedID 字段");
}

void UpdateWorkTableRowById(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Call c(info);
  std::string table = c.Text(0);
  if (table.empty()) {
    c.log.Errorf("更新数据表记录: 数据表标识不能为空");
    return c.Fail("数据表标识不能为空");
  }
  // A missing id is caught before conversion, since undefined would otherwise turn into the text
  // "undefined" and pass the empty check. The number 12 becomes "12", and a blank string trims to
  // nothing and is refused.
  std::string id = IsValid(c.Arg(1)) ? c.Text(1) : "";
  if (id.empty()) {
    c.log.Errorf("更新数据表记录: 数据表=%s. 记录ID不能为空", table);
    return c.Fail("记录ID不能为空");
  }
  if (!IsValid(c.Arg(2))) {
    c.log.Errorf("更新数据表记录: 数据表=%s. 记录信息不能为空", table);
    return c.Fail("记录信息不能为空");
  }
  json data = c.ExportArg(2);
  if (!c.Arg(2)->IsObject()) {
    c.log.Errorf("更新数据表记录: 数据表=%s. 数据表记录数据格式不正确, 必须为 JSON 对象, %+v",
                 table, Shown(data));
    return c.Fail("数据表记录数据格式不正确, 必须为 JSON 对象");
  }
  c.log.Infof("更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %+v", table, id, Shown(data));
  json answer = json::object();
  Error err = c.Unlocked([&] {
    return c.table_api() ? c.table_api()->UpdateTableData(CallContext(), c.project(), table, id,
                                                          data, &answer)
                         : NoApiClient();
  });
  if (err) {
    c.log.Errorf("更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %+v, %+v", table, id, Shown(data),
                 err);
    return c.FailWith(err);
  }
  // An answer can carry a failure even though the call returned no Error, so this must be checked
  // before success is reported.
  if (answer.is_object() && answer.contains("error")) {
    c.log.Errorf("更新数据表记录: 数据表=%s. 记录ID %+v, 更新内容 %+v, %+v", table, id, Shown(data),
                 Shown(answer["error"]));
    return c.FailWithAnswerError(answer["error"]);
  }
  c.log.Infof("更新表记录: 设备表=%s. 记录ID %+v, 更新内容 %+v, 更新结果为 %+v", table, id,
              Shown(data), Shown(answer));
  c.Succeed();
}

void QueryWorkTable(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Call c(info);
  std::string table = c.Text(0);
  if (table.empty()) {
    c.log.Errorf("查询数据表数据: 数据表标识不能为空");
    return c.Fail("数据表标识不能为空");
  }
  v8::Local<v8::Value> arg = c.Arg(1);
  if (!IsValid(arg)) {
    c.log.Errorf("查询数据表数据: 查询条件不能为空");
    return c.Fail("查询条件不能为空");
  }
  json query = c.ExportArg(1);
  if (!arg->IsObject()) {
    c.log.Errorf("查询数据表数据: 查询条件格式不正确, 必须为 JSON 对象, %+v", Shown(query));
    return c.Fail("查询条件格式不正确, 必须为 JSON 对象");
  }
  // V8 counts arrays, dates and functions as objects, so they are turned away here. With is_object
  // established, the empty test below means no keys: {} is refused but {a: undefined} passes as
  // {"a":null}.
  if (arg->IsArray() || arg->IsDate() || arg->IsFunction() || !query.is_object()) {
    c.log.Errorf("查询数据表数据: 查询条件不是有效 map 对象, %+v", Shown(query));
    return c.Fail("查询条件不是有效对象");
  }
  if (query.empty()) {
    c.log.Errorf("查询数据表数据: 查询条件不能为空");
    return c.Fail("查询条件不能为空");
  }
  c.log.Infof("查询数据表数据: 数据表=%s,查询条件=%+v", table, Shown(query));
  std::vector<json> rows;
  int64_t count = 0;
  Error err = c.Unlocked([&] {
    return c.table_api() ? c.table_api()->QueryTableData(CallContext(), c.project(), table, query,
                                                         &rows, &count)
                         : NoApiClient();
  });
  if (err) {
    c.log.Errorf("查询数据表数据: 数据表=%s,查询条件=%+v. %+v", table, Shown(query), err);
    return c.FailWith(err);
  }
  // Parentheses matter: with braces nlohmann may take the vector as an initializer list and wrap
  // the rows in a second array. No rows give an empty list, which is a success.
  json list(std::move(rows));
  if (!list.is_array()) list = json::array();
  c.log.Infof("查询数据表数据: 数据表=%s,查询条件=%+v. 查询结果为 %+v", table, Shown(query),
              Shown(list));
  c.Succeed(list);
}

// Follows the same check order as UpdateWorkTableRowById; on success the answer is only logged,
// not given to the script.
void DeleteWorkTableRowById(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Call c(info);
  std::string table = c.Text(0);
  if (table.empty()) {
    c.log.Errorf("删除数据表记录: 数据表标识不能为空");
    return c.Fail("数据表标识不能为空");
  }
  std::string id = IsValid(c.Arg(1)) ? c.Text(1) : "";
  if (id.empty()) {
    c.log.Errorf("删除数据表记录: 数据表=%s. 记录ID不能为空", table);
    return c.Fail("记录ID不能为空");
  }
  c.log.Infof("删除数据表记录: 数据表=%s. 记录ID %+v", table, id);
  json answer = json::object();
  Error err = c.Unlocked([&] {
    return c.table_api()
               ? c.table_api()->DeleteTableData(CallContext(), c.project(), table, id, &answer)
               : NoApiClient();
  });
  if (err) {
    c.log.Errorf("删除数据表记录: 数据表=%s. 记录ID %+v, %+v", table, id, err);
    return c.FailWith(err);
  }
  if (answer.is_object() && answer.contains("error")) {
    c.log.Errorf("删除数据表记录: 数据表=%s. 记录ID %+v, %+v", table, id, Shown(answer["error"]));
    return c.FailWithAnswerError(answer["error"]);
  }
  c.log.Infof("删除数据表记录: 数据表=%s. 记录ID %+v, 删除结果 %+v", table, id, Shown(answer));
  c.Succeed();
}

}  // namespace

// The runtime is kept as a bare pointer, so it must outlive the binding.
WorkTableBinding NewWorkTableBinding(ScriptVM& vm, std::string projectId,
                                     std::shared_ptr<apiclient::TableDataApi> api) {
  WorkTableBinding out;
  out.projectId = std::move(projectId);
  out.apiClient = std::move(api);
  out.vm = &vm;
  return out;
}

Error InstallWorkTableMembers(ScriptVM& vm, v8::Local<v8::Context> context,
                              v8::Local<v8::Object> object, WorkTableBinding api) {
  struct Member {
    const char* name;
    v8::FunctionCallback fn;
    int length;
    const char* failure;
  };
  // The length is what the script sees as the function's length property. The failure text is that
  // entry's message format, with %w taking the cause.
  static const Member kMembers[] = {
      {"saveWorkTableRow", SaveWorkTableRow, 2,
       "初始化脚本内置客户端对象失败[saveWorkTableRow], %w"},
      {"updateWorkTableRowById", UpdateWorkTableRowById, 3,
       "初始化脚本内置客户端对象失败[updateWorkTableRow], %w"},
      {"queryWorkTable", QueryWorkTable, 2, "初始化脚本内置客户端对象失败[queryWorkTable], %w"},
      {"deleteWorkTableRowById", DeleteWorkTableRowById, 2,
       "初始化脚本内置客户端对象失败[deleteWorkTableRowById], %w"},
  };
  v8::Isolate* isolate = context->GetIsolate();
  // Moved to the heap so that its address stays fixed; the functions share this one record through
  // the same External.
  auto record = std::make_shared<WorkTableBinding>(std::move(api));
  // The functions hold a raw pointer to the record; the runtime keeps it as long as they live.
  vm.KeepAlive(record);
  v8::Local<v8::External> data = v8::External::New(isolate, record.get());
  for (const Member& m : kMembers) {
    // A fresh guard per function keeps an exception from Function::New away from the caller and
    // supplies its text for the error.
    v8::TryCatch guard(isolate);
    v8::Local<v8::Function> fn;
    std::string failure;
    if (!v8::Function::New(context, m.fn, data, m.length).ToLocal(&fn)) {
      failure = guard.HasCaught() ? ToUtf8(isolate, guard.Exception()) : "cannot create";
    } else {
      fn->SetName(V8String(isolate, m.name));
      failure = SetProperty(context, object, m.name, fn);
    }
    // An empty failure means the member was installed. The first failure ends the loop, leaving
    // the functions installed before it on the object.
    if (!failure.empty()) {
      Error e = Error::New(failure);
      return Error::Wrap(Sprintf(m.failure, e), e);
    }
  }
  return Error();
}

}  // namespace tcd::script::api
