#pragma once
// The script runtimes in which a table's handler scripts run. A ScriptVM is one runtime: a V8
// context with the libraries, the runtime's globals, the options (built-ins) and the handler
// program, living in a ScriptIsolate that it shares with other runtimes (the driver's come from
// the process-wide pool). Runtimes of one isolate run one at a time; a runtime that waits in a
// native function lets the others run meanwhile.
//
// Typical use by a connection:
//   ScriptVMEnv env{.ctx = ctx, .client_context = client_ctx, .group_id = group};
//   if (Error e = ScriptIsolate::FromPool(&env.isolate)) ...;
//   std::unique_ptr<ScriptVM> split;
//   if (Error e = NewScriptVM(env, table_id, "数据拆分脚本", scripts.splitProgram,
//                             {bindings::CrcOption(), bindings::SplitterOption()}, &split)) ...;
//   split->SetClient(tcp_client, BuildClientObject);        // once, when the connection starts
//   entity::AnyValue result;
//   Error e = split->CallWithClient({entity::AnyValue(received_bytes)}, &result);

#include <v8.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/service/script/script_isolate.h"
#include "sdk/context/call_context.h"
#include "sdk/driver/entity/any_value.h"
#include "sdk/utils/errors.h"

namespace tcd {
// What the runtimes of one table share (the connection code's).
struct ClientContext;
}  // namespace tcd

namespace tcd::script {

namespace internal {
struct GlobalsState;
}

// A handler program: syntax-checked once per table, run once per runtime. Read-only and shared.
struct Program {
  // The source name shown in error locations ("parseHandler", "timer-0", ...).
  std::string name;
  std::string source;
  // V8's code cache of the program, so that runtimes skip parsing; may be null.
  std::shared_ptr<const std::vector<uint8_t>> code_cache;
};

// A timer of a table's settings, as far as the scripts are concerned.
struct TimerScript {
  bool enable = false;
  std::string script;
};

// The handler texts of a table's settings.
struct HandlerSources {
  std::string parseHandler;
  std::string splitHandler;
  std::string commandHandler;
  std::string connectionHandler;
  std::vector<TimerScript> timers;
};

// The compiled handler programs of a table.
struct Scripts {
  Program parserProgram;
  Program splitProgram;
  Program connectionProgram;
  Program commandProgram;
  // One slot per timer, in the table's order; empty for a disabled timer.
  std::vector<std::optional<Program>> timerPrograms;
};

// Compiles the parse, split, command and connection handlers and every enabled timer's script, in
// that order; the first syntax error ends it.
[[nodiscard]] Error CompileScripts(const HandlerSources& sources, Scripts* out);
// Checks one program's syntax as non-strict global code; the error is the engine's own text with
// the location.
[[nodiscard]] Error CompileProgram(std::string name, std::string source, Program* out);

class ScriptVM;

// Something applied to a runtime while it is created, before the handler program runs (the
// built-ins are options). Apply runs under the runtime's lock with its context entered.
class Option {
 public:
  virtual ~Option() = default;
  [[nodiscard]] virtual Error Apply(ScriptVM& vm) const = 0;
};

class OptionFn final : public Option {
 public:
  using Fn = std::function<Error(ScriptVM&)>;
  explicit OptionFn(Fn fn) : fn_(std::move(fn)) {}
  [[nodiscard]] Error Apply(ScriptVM& vm) const override { return fn_(vm); }

 private:
  Fn fn_;
};

using OptionPtr = std::shared_ptr<const Option>;

// What a runtime is created with besides its program.
struct ScriptVMEnv {
  // Cancellation (SleepMill wakes when it is done) and the base of the runtime's log fields.
  CallContext ctx;
  // The table's ClientContext, kept for the client object and the data contexts.
  std::shared_ptr<const ClientContext> client_context;
  // The process's groupId setting, a log field of the runtime.
  std::string group_id;
  // The isolate to create the runtime in; null creates one of its own with `limits`.
  std::shared_ptr<ScriptIsolate> isolate;
  ScriptLimits limits;
  // How long one call may run script code; unset takes the engine's setting, zero is no limit.
  std::optional<std::chrono::milliseconds> timeout;
};

// Creates a runtime: globals, libraries, logger, options in order, then the program's top level;
// fails without a callable global `handler`.
[[nodiscard]] Error NewScriptVM(const ScriptVMEnv& env, std::string tableId, std::string name,
                                const Program& program, const std::vector<OptionPtr>& options,
                                std::unique_ptr<ScriptVM>* out);

class ScriptVM {
 public:
  // Exclusive use of the runtime: its lock, the isolate's Locker, a handle scope and the entered
  // context. Hold one for the whole of a use that touches V8 values (a call with the conversion
  // of its arguments and the reading of its result). Stack only.
  class Scope {
   public:
    explicit Scope(ScriptVM& vm);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    v8::Isolate* isolate() const { return isolate_; }
    v8::Local<v8::Context> context() const { return context_; }

   private:
    std::unique_lock<std::mutex> lock_;
    loop::EventLoop::Hold hold_;
    v8::Isolate* isolate_;
    v8::Locker locker_;
    v8::Isolate::Scope isolate_scope_;
    v8::HandleScope handle_scope_;
    v8::Local<v8::Context> context_;
    v8::Context::Scope context_scope_;
  };

  // Builds the script-side client object of a runtime (Part of the connection code): receives the
  // runtime under its lock and returns the object; it may define further globals (`client`).
  using ClientObjectBuilder =
      std::function<Error(ScriptVM& vm, v8::Local<v8::Context> context, v8::Local<v8::Value>* out)>;

  ScriptVM(const ScriptVM&) = delete;
  ScriptVM& operator=(const ScriptVM&) = delete;
  ~ScriptVM();

  // Binds the client object: `client` is kept as the runtime's client, the built object as
  // `jsClient`, passed first to every handler call.
  [[nodiscard]] Error SetClient(std::shared_ptr<void> client, const ClientObjectBuilder& build);

  // Calls the handler with `jsClient` and the driver values (bytes become a Buffer copy) and
  // gives its result as a driver value (see ToAnyValue). Takes the runtime's lock.
  [[nodiscard]] Error CallWithClient(const std::vector<entity::AnyValue>& args,
                                     entity::AnyValue* result);
  // The same with script values, under the caller's Scope; the result is the handler's own value.
  [[nodiscard]] Error CallWithClient(Scope& scope, std::span<const v8::Local<v8::Value>> args,
                                     v8::Local<v8::Value>* result);

  // The same through `through`, a script function of the runtime's context: it is called with the
  // handler, `jsClient` and `args`, so that it can call the handler and read its result in script
  // code, all under the call's time limit and error handling.
  [[nodiscard]] Error CallThrough(Scope& scope, v8::Local<v8::Function> through,
                                  std::span<const v8::Local<v8::Value>> args,
                                  v8::Local<v8::Value>* result);

  // A script function of the driver kept with the runtime, with the native store of its answers;
  // its maker fills it on first use (see handler_calls). Under the runtime's lock.
  struct Helper {
    v8::Global<v8::Function> function;
    std::shared_ptr<v8::BackingStore> store;
  };
  Helper& split_reader() { return splitReader_; }

  // A driver value as a script value (under a Scope): bytes become a new Buffer holding a copy,
  // made with the runtime's own Buffer.from; lists arrays, maps objects.
  [[nodiscard]] Error ToValue(const entity::AnyValue& value, v8::Local<v8::Value>* out);
  // A new Buffer holding a copy of `bytes` (under a Scope), as ToValue makes for bytes.
  [[nodiscard]] Error NewBuffer(std::span<const uint8_t> bytes, v8::Local<v8::Value>* out);
  // No bytes and no error for a missing, undefined, null or NaN value; otherwise the plain
  // Buffer-to-bytes conversion. The bytes are read in place: use them before the runtime runs
  // again.
  [[nodiscard]] Error BufferToBytes(v8::Local<v8::Value> value, std::span<const uint8_t>* out);

  // Runs script code under a Scope with the runtime's error handling (exceptions, interrupts) and
  // time limit.
  [[nodiscard]] Error Run(const std::function<v8::MaybeLocal<v8::Value>()>& run,
                          v8::Local<v8::Value>* out);

  // Closes the runtime from any thread: a call that runs in it now is terminated (unless it is the
  // caller's own), one that waits in a native function is terminated when it resumes, and later
  // calls fail. Does not wait.
  void Close();
  // When a call of the runtime was stopped at the heap limit and the memory it keeps reachable
  // (its globals, _state) still holds the isolate over its bound, makes the runtime anew from its
  // program and options, with the same client, and logs it: the script's state starts afresh.
  // Call with no Scope held and no call under way (after a handler call, on the loop). A runtime
  // that cannot be made again is closed: its later calls fail.
  void RenewIfOverBound();
  // Waits until no call of the runtime is under way; false at `until`.
  bool WaitIdle(std::chrono::steady_clock::time_point until);
  // Whether a call of the runtime is under way (running, or waiting in a native function).
  bool busy() const { return isolate_->Busy(&owner_); }
  bool closed() const { return owner_.closed.load(); }

  // The ScriptVM that owns a context (from inside native functions).
  static ScriptVM* FromContext(v8::Local<v8::Context> context);

  // Keeps native state of an option alive as long as the runtime.
  void KeepAlive(std::shared_ptr<void> state) { kept_.push_back(std::move(state)); }
  // Keeps `state` alive as long as the script object `holder` (or the runtime, if shorter).
  void TieToObject(v8::Local<v8::Object> holder, std::shared_ptr<void> state);

  v8::Isolate* isolate() const { return isolate_->isolate(); }
  const std::shared_ptr<ScriptIsolate>& shared_isolate() const { return isolate_; }
  const std::string& tableId() const { return tableId_; }
  const std::string& name() const { return name_; }
  const CallContext& ctx() const { return ctx_; }
  const CallContext& loggerCtx() const { return loggerCtx_; }
  // A Start that keeps the runtime under a new group id. On the runtime's loop.
  void SetGroup(const std::string& group);
  const std::shared_ptr<const ClientContext>& client_context() const { return client_context_; }
  const std::shared_ptr<void>& client() const { return client_; }
  v8::Local<v8::Value> jsClient() const;
  internal::GlobalsState& globals_state() { return *globals_; }

 private:
  struct TiedState;
  friend Error NewScriptVM(const ScriptVMEnv&, std::string, std::string, const Program&,
                           const std::vector<OptionPtr>&, std::unique_ptr<ScriptVM>*);

  ScriptVM();
  [[nodiscard]] Error Setup(const Program& program, const std::vector<OptionPtr>& options);
  // Lets go of the context and everything made in it (under the isolate's lock).
  void TearDown();

  [[nodiscard]] Error EnsureBufferClass();

  std::mutex lock_;
  std::shared_ptr<ScriptIsolate> isolate_;
  CallOwner owner_;
  // The key of the handler program in the isolate's script cache.
  std::string program_key_;
  v8::Global<v8::Context> context_;
  v8::Global<v8::Function> handler_;
  v8::Global<v8::Object> buffer_class_;
  // Buffer.from, called with buffer_class_ as its receiver.
  v8::Global<v8::Function> bufferFromFn_;
  // Whether bufferFromFn_ is the buffer library's own, which NewBuffer then does natively.
  bool nativeBufferFrom_ = false;
  v8::Global<v8::Value> jsClient_;
  Helper splitReader_;
  std::shared_ptr<void> client_;
  // What the runtime was made from, to make it again (RenewIfOverBound).
  Program program_;
  std::vector<OptionPtr> options_;
  ClientObjectBuilder build_;
  // Kept for scripts' sake; nothing reads or writes it.
  std::map<std::string, v8::Global<v8::Value>> localData_;
  std::unique_ptr<internal::GlobalsState> globals_;

  CallContext ctx_;
  CallContext loggerCtx_;
  std::shared_ptr<const ClientContext> client_context_;
  std::string tableId_;
  std::string name_;

  std::vector<std::shared_ptr<void>> kept_;
  std::unordered_set<TiedState*> tied_;
};

// Stops the running handler call of the isolate with an uncatchable interrupt carrying `err`
// (for built-ins that reject their arguments; see ScriptIsolate::Interrupt).
void InterruptScript(v8::Isolate* isolate, Error err);

}  // namespace tcd::script
