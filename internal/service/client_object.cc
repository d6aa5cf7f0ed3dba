/*
 * Builds the global `client` object through which a table's scripts send data, look up devices,
 * report command results and close the connection. BuildClientObject installs the members, and
 * each native callback later finds its connection again through the script runtime of the current
 * context. Failures in sending and reporting go back to the script as return values, and success
 * leaves the return value undefined. Script arguments are converted to C++ values before a
 * blocking step gives up the isolate.
 */
#include "internal/service/client_object.h"

#include <chrono>
#include <map>
#include <mutex>

#include "internal/service/script/api/work_table.h"
#include "internal/service/script/context/managed_context.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/script/script_value.h"
#include "internal/service/script/v8_util.h"
#include "internal/service/tcp_client.h"
#include "internal/service/tcp_client_internal.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"
#include "sdk/utils/unicode_space.h"

namespace tcd {
namespace {

using script::ScriptVM;

using client_internal::ByteList;

// Wall-clock milliseconds since the Unix epoch, the same scale as Date.getTime() in a script.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gathers what a callback needs on entry. `client` stays null when the context has no runtime or
// the runtime has no connection bound, and callbacks then return undefined without acting. The
// member order matters: `context` is initialized from `isolate`, which must be declared before it.
// The object holds V8 local handles and raw pointers, so it must not outlive the callback.
struct Call {
  explicit Call(const v8::FunctionCallbackInfo<v8::Value>& info)
      : info(info), isolate(info.GetIsolate()), context(isolate->GetCurrentContext()) {
    vm = ScriptVM::FromContext(context);
    client = vm ? BoundClient(*vm) : nullptr;
  }
  // An index past the arguments given yields undefined, so callbacks need no check of the argument
  // count.
  v8::Local<v8::Value> Arg(int i) const { return info[i]; }
  const v8::FunctionCallbackInfo<v8::Value>& info;
  v8::Isolate* isolate;
  v8::Local<v8::Context> context;
  ScriptVM* vm = nullptr;
  TcpClient* client = nullptr;
};

void Send(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Call c(info);
  if (!c.client) return;
  auto log = logger::WithContext(c.vm->loggerCtx());
  v8::Local<v8::Value> data = c.Arg(0);
  if (!script::IsValid(data)) {
    log.Warnf("脚本发送数据, 无效的内容");
    info.GetReturnValue().Set(script::V8String(c.isolate, "无效的内容"));
    return;
  }
  // The span does not own the bytes, so it must not be kept beyond this call.
  std::span<const uint8_t> bytes;
  if (Error e = script::BufferToBytes(c.context, data, &bytes)) {
    log.Warnf("脚本发送数据, 发送数据不是有效的 buffer 对象: %+v", script::ToText(c.context, data));
    info.GetReturnValue().Set(script::V8Error(c.isolate, "发送数据不是有效的 buffer 对象"));
    return;
  }
  if (bytes.empty()) {
    log.Warnf("脚本发送数据, 发送内容为空");
    info.GetReturnValue().Set(script::V8Error(c.isolate, "发送内容为空"));
    return;
  }
  // A write that must wait releases the isolate for the wait; the usual one does not wait.
  if (Error e = c.client->send(bytes, c.isolate)) {
    // Reached only on failure. A script can test the result directly: client.send(buf) gives
    // undefined when the write succeeded and an error value otherwise.
    log.Warnf("脚本发送数据失败, data = %+v, %+v", ByteList(bytes), e);
    info.GetReturnValue().Set(script::V8Error(c.isolate, e.Text()));
  }
}

void GetDeviceId(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Call c(info);
  if (!c.client) return;
  std::string custom = script::ToText(c.context, c.Arg(0));
  // Holding the shared pointer keeps this set of devices alive while `d` points into it, even if
  // the registry is given another set meanwhile. An unknown identifier leaves the result
  // undefined.
  std::shared_ptr<const DeviceMgr> devices = c.client->clientCtx().deviceMgr.get();
  const model::Device* d = devices->GetDevice(custom);
  if (d) info.GetReturnValue().Set(script::V8String(c.isolate, d->id));
}

void ReportCommand(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Call c(info);
  if (!c.client) return;
  std::string serial_raw = script::ToText(c.context, c.Arg(0));
  // The trimmed copy serves the blank check and the logs; the untrimmed `serial_raw` is kept
  // because the run log entry must carry the number as the script gave it.
  std::string serial(TrimSpace(serial_raw));
  // The text is a temporary and TrimSpace returns a view into it, so the copy into a std::string
  // has to happen within this statement.
  std::string table(TrimSpace(script::ToText(c.context, c.Arg(1))));
  std::string custom(TrimSpace(script::ToText(c.context, c.Arg(2))));
  if (serial.empty() || table.empty() || custom.empty()) {
    logger::WithContext(c.vm->loggerCtx())
        .Errorf("上报指令结果: 指令序列号[%s]、工作表标识[%s]或设备标识[%s]为空", serial, table,
                custom);
    info.GetReturnValue().Set(script::V8Error(
        c.isolate,
        Sprintf("指令序列号[%s]、工作表标识[%s]或设备标识[%s]为空", serial, table, custom)));
    return;
  }
  auto log = logger::WithContext(
      logger::NewModuleContext(logger::NewTableContext(c.vm->loggerCtx(), table), "执行指令"));
  const ClientContext& cc = c.client->clientCtx();
  std::shared_ptr<const DeviceMgr> devices = cc.deviceMgr.get();
  // The lookup uses the devices of this connection's own table. The `table` argument plays no part
  // in it and only labels the logs.
  const model::Device* device = devices->GetDevice(custom);
  if (!device) {
    log.Errorf("上报指令结果: 设备表=%s,设备=%s,serialNo=%s. 未在表中找到设备", table, custom,
               serial);
    info.GetReturnValue().Set(
        script::V8Error(c.isolate, Sprintf("未根据自定义设备标识 %s 找到设备", custom)));
    return;
  }
  std::string status = script::ToText(c.context, c.Arg(3));
  // The result text is optional: an argument that IsValid turns down is reported as an empty
  // string.
  std::string result = script::IsValid(c.Arg(4)) ? script::ToText(c.context, c.Arg(4)) : "";
  log.Infof("上报指令结果: 设备表=%s,设备=%s,serialNo=%s. 指令执行结果为 %s", table, custom, serial,
            result);
  entity::Log entry{serial_raw, status, NowMillis(), result};
  // Declared outside the block so that the outcome survives it. V8 may be used again only after
  // `unlocked` has been destroyed, and the error value for the script is created below.
  Error reported;
  {
    // Releases the isolate during the report so that a slow platform does not hold up other users
    // of it. Nothing in this block may touch V8; `entry` holds plain C++ values for that reason.
    script::ScriptIsolate::Unlocked unlocked(c.isolate);
    reported = cc.output->RunLog(CallContext(), entry);
  }
  if (Error e = reported) {
    // The platform's log is keyed by the device id found above, while the local log lines show the
    // identifier the script passed.
    cc.output->LogError(table, device->id, e.Text());
    log.Errorf(
        "上报指令结果: 设备表=%s,设备=%s,serialNo=%s. 上报结果失败, 执行状态为 %s, 结果为 %s, %+v",
        table, custom, serial, status, result, e);
    info.GetReturnValue().Set(script::V8Error(c.isolate, e.Text()));
    return;
  }
  cc.output->LogInfo(table, device->id, Sprintf("status = %s, %s", status, result));
  log.Infof("上报指令结果:设备表=%s,设备=%s,serialNo=%s. 上报成功, 执行状态为 %s, 结果为 %s,",
            table, custom, serial, status, result);
}

void Close(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Call c(info);
  if (c.client) c.client->close();
}

// Adds one native function to `object`. `length` only sets the function's JavaScript `length`
// property and does not enforce an argument count.
Error PutFunction(v8::Local<v8::Context> context, v8::Local<v8::Object> object, const char* name,
                  v8::FunctionCallback fn, int length) {
  v8::Isolate* isolate = context->GetIsolate();
  // Must exist before the V8 calls below, so that an exception they raise is caught here and its
  // text becomes the returned Error instead of spreading into the script.
  v8::TryCatch guard(isolate);
  v8::Local<v8::Function> f;
  if (!v8::Function::New(context, fn, v8::Local<v8::Value>(), length).ToLocal(&f) ||
      !object->Set(context, script::V8String(isolate, name), f).FromMaybe(false)) {
    return Error::New(guard.HasCaught() ? script::ToText(context, guard.Exception())
                                        : "cannot define");
  }
  f->SetName(script::V8String(isolate, name));
  return Error();
}

}  // namespace

// The cast is unchecked, so a runtime must have nothing but a TcpClient bound to it. The returned
// pointer does not own the client.
TcpClient* BoundClient(ScriptVM& vm) { return static_cast<TcpClient*>(vm.client().get()); }

// `client` supplies only the shared table context here; the callbacks reach the connection through
// `vm`. The same client therefore has to be bound to `vm` before a script calls a member, or the
// calls do nothing.
Error BuildClientObject(ScriptVM& vm, v8::Local<v8::Context> context, TcpClient& client,
                        v8::Local<v8::Value>* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Object> object = v8::Object::New(isolate);
  const ClientContext& cc = client.clientCtx();
  if (Error e = script::api::InstallWorkTableMembers(
          vm, context, object, script::api::NewWorkTableBinding(vm, cc.project, cc.apiClient)))
    return e;
  // Without data contexts their functions are simply not attached, and the rest of the object is
  // built as usual.
  if (cc.modelCtx) {
    if (Error e = script::context::ManagedContext::Attach(cc.modelCtx, vm, context, object))
      return e;
  }
  struct Member {
    const char* name;
    v8::FunctionCallback fn;
    int length;
  };
  const Member members[] = {{"send", Send, 1},
                            {"getDeviceId", GetDeviceId, 1},
                            {"reportCommand", ReportCommand, 5},
                            {"close", Close, 0}};
  for (const auto& m : members) {
    if (Error e = PutFunction(context, object, m.name, m.fn, m.length))
      return Error::Wrap(Sprintf("初始化脚本内置客户端对象失败[%s], %w", m.name, e), e);
  }
  v8::TryCatch guard(isolate);
  // The object becomes visible to scripts only after all members are in place, so an earlier
  // failure leaves no half-built global. *out is likewise set only on success.
  if (!context->Global()
           ->Set(context, script::V8String(isolate, "client"), object)
           .FromMaybe(false)) {
    Error e = Error::New("cannot define the global client");
    return Error::Wrap(Sprintf("初始化脚本内置客户端对象失败, %w", e), e);
  }
  *out = object;
  return Error();
}

}  // namespace tcd
