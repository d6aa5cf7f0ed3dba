/*
 * Compiles handler programs and runs them in V8 contexts that can share one isolate.
 * CompileScripts checks each text in a process-wide isolate and keeps V8's code cache. NewScriptVM
 * then builds a runtime: Setup makes the context, applies the options, runs the program and
 * captures its global `handler`. A call takes a Scope, converts its arguments with ToValue, goes
 * through CallThrough and Run into the shared isolate, and has its result converted back. Run
 * passes owner_ along, which carries the runtime's time limit and its closed and renew flags. V8
 * handles may be touched only under a Scope or the same locks taken by hand.
 */
#include "internal/service/script/script_vm.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "internal/service/script/engine_internal.h"
#include "internal/service/script/script_engine.h"
#include "internal/service/script/script_globals.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/script/script_value.h"
#include "internal/service/script/v8_util.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"

namespace tcd::script {
namespace {

// Setup stores the ScriptVM pointer in this context slot and FromContext reads it back, so both
// must use the same index.
constexpr int kVmEmbedderSlot = 2;

// The isolate that checks the syntax of handler programs. Compiling is rare (a table's start), so
// one isolate behind a mutex serves the process; it does not count against the isolate limit.
class Compiler {
 public:
  // The engine has to be initialised before an isolate can be created. The allocator is a member
  // because the isolate uses it for as long as it lives. The one context is kept in a Global and
  // reused by each Compile call.
  Compiler() {
    InitScriptEngine();
    allocator_.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = allocator_.get();
    isolate_ = v8::Isolate::New(params);
    v8::Locker locker(isolate_);
    v8::Isolate::Scope isolate_scope(isolate_);
    v8::HandleScope handle_scope(isolate_);
    context_.Reset(isolate_, v8::Context::New(isolate_));
  }

  // Parses the source without running it: an UnboundScript belongs to no context, so nothing of
  // the program executes here. On a syntax error the text comes from the exception caught by
  // try_catch. The mutex lets one compilation run at a time in the shared isolate.
  Error Compile(const std::string& name, const std::string& source,
                std::shared_ptr<const std::vector<uint8_t>>* code_cache) {
    std::lock_guard<std::mutex> guard(mutex_);
    v8::Locker locker(isolate_);
    v8::Isolate::Scope isolate_scope(isolate_);
    v8::HandleScope handle_scope(isolate_);
    v8::Local<v8::Context> context = context_.Get(isolate_);
    v8::Context::Scope context_scope(context);
    v8::TryCatch try_catch(isolate_);
    v8::ScriptOrigin origin(isolate_, V8String(isolate_, name));
    v8::ScriptCompiler::Source script_source(V8String(isolate_, source), origin);
    v8::Local<v8::UnboundScript> script;
    if (!v8::ScriptCompiler::CompileUnboundScript(isolate_, &script_source).ToLocal(&script)) {
      if (try_catch.HasCaught()) return ExceptionError(isolate_, context, try_catch);
      return Error::New(Sprintf("%s: compile failed", name));
    }
    // CreateCodeCache hands ownership to the caller. The bytes are copied into a shared vector so
    // that they outlive this object and can be read by runtimes in other isolates.
    std::unique_ptr<v8::ScriptCompiler::CachedData> cache(
        v8::ScriptCompiler::CreateCodeCache(script));
    // Without cache data *code_cache stays as it was, and Setup then compiles the program from its
    // source alone.
    if (cache && cache->length > 0) {
      *code_cache =
          std::make_shared<const std::vector<uint8_t>>(cache->data, cache->data + cache->length);
    }
    return Error();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::Isolate* isolate_ = nullptr;
  v8::Global<v8::Context> context_;
};

// Built on the first call; C++ makes the initialisation of a local static thread-safe. The object
// is never deleted, so no V8 teardown runs from static destructors at process exit.
Compiler& GetCompiler() {
  static Compiler* compiler = new Compiler();
  return *compiler;
}

// `format` must hold exactly one verb, which is filled with `err`; `err` also stays attached as
// the wrapped cause.
Error Wrapw(const char* format, const Error& err) { return Error::Wrap(Sprintf(format, err), err); }

}  // namespace

// Works on a local Program and moves it to *out only after the compilation succeeded, so a failure
// leaves the caller's object unchanged.
Error CompileProgram(std::string name, std::string source, Program* out) {
  Program program;
  program.name = std::move(name);
  program.source = std::move(source);
  if (Error err = GetCompiler().Compile(program.name, program.source, &program.code_cache)) {
    return err;
  }
  *out = std::move(program);
  return Error();
}

// Collects everything in a local Scripts, so *out is written only when all programs compiled. The
// names given here are the ones that appear in script error locations.
Error CompileScripts(const HandlerSources& sources, Scripts* out) {
  Scripts scripts;
  if (Error err = CompileProgram("parseHandler", sources.parseHandler, &scripts.parserProgram)) {
    return Wrapw("解析数据处理脚本失败, %w", err);
  }
  if (Error err = CompileProgram("splitHandler", sources.splitHandler, &scripts.splitProgram)) {
    return Wrapw("解析拆包处理脚本失败, %w", err);
  }
  if (Error err =
          CompileProgram("commandHandler", sources.commandHandler, &scripts.commandProgram)) {
    return Wrapw("解析指令发送脚本失败, %w", err);
  }
  if (Error err = CompileProgram("connectedHandler", sources.connectionHandler,
                                 &scripts.connectionProgram)) {
    return Wrapw("解析连接处理脚本失败, %w", err);
  }
  // Sizing the vector first keeps slot i matched to timer i. With three timers of which the second
  // is disabled, slots 0 and 2 hold the programs "timer-0" and "timer-2" and slot 1 stays empty. A
  // disabled timer's text is not even syntax-checked.
  scripts.timerPrograms.resize(sources.timers.size());
  for (size_t i = 0; i < sources.timers.size(); ++i) {
    if (!sources.timers[i].enable) continue;
    Program program;
    if (Error err = CompileProgram(Sprintf("timer-%d", i), sources.timers[i].script, &program)) {
      return Error::Wrap(Sprintf("解析定时器[%d]脚本失败, %+v", i, err), err);
    }
    scripts.timerPrograms[i] = std::move(program);
  }
  *out = std::move(scripts);
  return Error();
}

void InterruptScript(v8::Isolate* isolate, Error err) {
  ScriptIsolate::From(isolate)->Interrupt(std::move(err));
}

// Ties native state to a script object. The record is owned through the raw pointer in tied_ and
// is freed in one of two places: the weak callback when the holder is collected, or TearDown when
// the runtime goes first. `vm` lets the callback take the record out of the set.
struct ScriptVM::TiedState {
  v8::Global<v8::Object> handle;
  std::shared_ptr<void> state;
  ScriptVM* vm = nullptr;
};

// Members are initialised in the order of their declaration in the class and released in reverse:
// the runtime's mutex, the loop hold, the Locker, then isolate, handles and context. The comma
// expression makes EnteredByThisThread run just before the Locker is taken. Since lock_ is not
// recursive, a thread that holds a Scope must not open a second one on the same runtime.
ScriptVM::Scope::Scope(ScriptVM& vm)
    : lock_(vm.lock_),
      hold_(vm.isolate_->loop()),
      isolate_(vm.isolate()),
      locker_((ScriptIsolate::EnteredByThisThread(vm.isolate_), isolate_)),
      isolate_scope_(isolate_),
      handle_scope_(isolate_),
      context_(vm.context_.Get(isolate_)),
      context_scope_(context_) {}

// Defined here because the header only forward-declares GlobalsState, and make_unique needs the
// complete type.
ScriptVM::ScriptVM() : globals_(std::make_unique<internal::GlobalsState>()) {}

// isolate_ is null only when creating the isolate failed in NewScriptVM, before AddRuntime; there
// is then nothing to undo. Otherwise RemoveRuntime balances that AddRuntime. lock_ is not taken,
// so all use of the runtime must have ended.
ScriptVM::~ScriptVM() {
  if (!isolate_) return;
  ScriptIsolate::EnteredByThisThread(isolate_);
  loop::EventLoop::Hold hold(isolate_->loop());
  v8::Locker locker(isolate());
  v8::Isolate::Scope isolate_scope(isolate());
  isolate_->RemoveRuntime();
  TearDown();
}

// Runs from the destructor and from RenewIfOverBound, possibly twice for one object, so each step
// must tolerate state that is already empty. client_, program_, options_ and build_ are left alone
// because a renewal needs them.
void ScriptVM::TearDown() {
  // The key is empty when Setup ended before its step 6. Clearing it after the release keeps a
  // second TearDown from releasing the same hold again.
  if (!program_key_.empty()) isolate_->ReleaseScript(program_key_);
  program_key_.clear();
  // Resetting the weak handle first cancels its callback, which would otherwise run later with a
  // deleted record.
  for (TiedState* tied : tied_) {
    tied->handle.Reset();
    delete tied;
  }
  tied_.clear();
  handler_.Reset();
  buffer_class_.Reset();
  bufferFromFn_.Reset();
  jsClient_.Reset();
  splitReader_.function.Reset();
  localData_.clear();
  globals_->Reset();
  if (!context_.IsEmpty()) {
    context_.Reset();
    // Tells V8 that a context has gone, a hint for its garbage collection.
    isolate()->ContextDisposedNotification();
  }
  // Natives go last: script functions of the context may still refer to them until then.
  kept_.clear();
}

// Valid only for contexts made by Setup, which fills the slot.
ScriptVM* ScriptVM::FromContext(v8::Local<v8::Context> context) {
  return static_cast<ScriptVM*>(context->GetAlignedPointerFromEmbedderData(kVmEmbedderSlot));
}

// The handle is weak, so tying does not keep `holder` alive. The shared state is released when the
// record is deleted.
void ScriptVM::TieToObject(v8::Local<v8::Object> holder, std::shared_ptr<void> state) {
  auto* tied = new TiedState{v8::Global<v8::Object>(isolate(), holder), std::move(state), this};
  tied->handle.SetWeak(
      tied,
      [](const v8::WeakCallbackInfo<TiedState>& info) {
        TiedState* t = info.GetParameter();
        // V8 requires a weak callback to reset its handle. The record leaves tied_ before it is
        // deleted, so that TearDown cannot meet a dangling pointer.
        t->handle.Reset();
        t->vm->tied_.erase(t);
        delete t;
      },
      v8::WeakCallbackType::kParameter);
  tied_.insert(tied);
}

// Undefined until SetClient has bound an object, which includes the time when options and the
// program's top level run.
v8::Local<v8::Value> ScriptVM::jsClient() const {
  if (jsClient_.IsEmpty()) return v8::Undefined(isolate());
  return jsClient_.Get(isolate());
}

Error NewScriptVM(const ScriptVMEnv& env, std::string tableId, std::string name,
                  const Program& program, const std::vector<OptionPtr>& options,
                  std::unique_ptr<ScriptVM>* out) {
  // The constructor is private and open to this function as a friend, which is why make_unique is
  // not used.
  std::unique_ptr<ScriptVM> vm(new ScriptVM());
  vm->isolate_ = env.isolate;
  if (!vm->isolate_) {
    if (Error err = ScriptIsolate::New(env.limits, &vm->isolate_)) return err;
  }
  // Counted before Setup: if Setup fails, the unique_ptr destroys the runtime and its destructor
  // removes it from the count again.
  vm->isolate_->AddRuntime();
  // An unset timeout takes the engine's setting, while an explicit zero is kept and means no
  // limit.
  vm->owner_.timeout = env.timeout.value_or(ScriptEngineSettings().timeout);
  vm->owner_.table = tableId;
  vm->owner_.name = name;
  vm->ctx_ = env.ctx;
  vm->client_context_ = env.client_context;
  vm->tableId_ = std::move(tableId);
  vm->name_ = std::move(name);
  vm->loggerCtx_ = env.ctx.WithFields([&](LogFields& f) {
    f.module = vm->name_;
    f.group = env.group_id;
    f.table = vm->tableId_;
  });
  // Copies are kept because RenewIfOverBound runs Setup again long after the caller's arguments
  // are gone.
  vm->program_ = program;
  vm->options_ = options;
  if (Error err = vm->Setup(program, options)) return err;
  *out = std::move(vm);
  return Error();
}

// Takes the locks one by one instead of using a Scope, because a Scope enters context_, which does
// not exist yet. It locks lock_ itself, so callers must not hold it.
Error ScriptVM::Setup(const Program& program, const std::vector<OptionPtr>& options) {
  v8::Isolate* iso = isolate();
  std::lock_guard<std::mutex> guard(lock_);
  ScriptIsolate::EnteredByThisThread(isolate_);
  loop::EventLoop::Hold hold(isolate_->loop());
  v8::Locker locker(iso);
  v8::Isolate::Scope isolate_scope(iso);
  v8::HandleScope handle_scope(iso);
  v8::Local<v8::Context> context = v8::Context::New(iso);
  if (context.IsEmpty()) return Error::New("创建脚本运行环境失败");
  // Set before anything is installed, so that native functions and options can already find the
  // runtime through FromContext.
  context->SetAlignedPointerInEmbedderData(kVmEmbedderSlot, this);
  context_.Reset(iso, context);
  v8::Context::Scope context_scope(context);
  v8::Local<v8::Object> global = context->Global();
  // V8 adds WebAssembly to every new context; scripts see the ECMAScript objects and the
  // runtime's globals only.
  if (!global->Delete(context, V8String(iso, "WebAssembly")).FromMaybe(false)) {
    return Error::New("创建脚本运行环境失败");
  }

  // 1. The libraries with their aliases, run when a script first reads them.
  if (Error err = internal::InstallLibraries(context)) return err;
  // 2. require and console.
  if (Error err = internal::InstallRequireAndConsole(context, globals_.get())) return err;
  // 3. _state.
  if (std::string e = SetProperty(context, global, "_state", v8::Object::New(iso)); !e.empty()) {
    return Error::New(e).WithCode(100040001);
  }
  if (Error err = internal::InstallApilib(context)) return err;
  // 4. logger.
  if (Error err = internal::InstallLogger(context)) return err;
  // 5. Options.
  for (const OptionPtr& option : options) {
    // Null entries in the option list are skipped; the first option that fails ends the setup.
    if (!option) continue;
    if (Error err = option->Apply(*this)) return err;
  }
  // 6. The program's top level, compiled once per isolate.
  program_key_ = "program:" + program.name + "\n" + program.source;
  // Paired with ReleaseScript in TearDown. program_key_ is already set, so the hold is given back
  // even if a later step fails. The name is part of the key because it shows in error locations:
  // equal texts named "timer-0" and "timer-1" are compiled separately.
  isolate_->HoldScript(program_key_);
  v8::Local<v8::UnboundScript> unbound;
  Error run_err = isolate_->CachedScript(
      program_key_,
      [&](v8::Local<v8::UnboundScript>* out) -> Error {
        v8::TryCatch try_catch(iso);
        v8::ScriptOrigin origin(iso, V8String(iso, program.name));
        v8::ScriptCompiler::CachedData* cache = nullptr;
        if (program.code_cache && !program.code_cache->empty()) {
          // BufferNotOwned leaves the bytes with program.code_cache, which outlives the
          // compilation. The CachedData object itself is owned by the Source it is passed to. V8
          // checks the data and compiles from the source if it rejects them.
          cache = new v8::ScriptCompiler::CachedData(
              program.code_cache->data(), static_cast<int>(program.code_cache->size()),
              v8::ScriptCompiler::CachedData::BufferNotOwned);
        }
        v8::ScriptCompiler::Source source(V8String(iso, program.source), origin, cache);
        if (!v8::ScriptCompiler::CompileUnboundScript(iso, &source,
                                                      cache != nullptr
                                                          ? v8::ScriptCompiler::kConsumeCodeCache
                                                          : v8::ScriptCompiler::kNoCompileOptions)
                 .ToLocal(out)) {
          if (try_catch.HasCaught()) return ExceptionError(iso, context, try_catch);
          return Error::New(Sprintf("%s: compile failed", program.name));
        }
        return Error();
      },
      &unbound);
  // run_err carries the first failure through compile, preparation and run, so that all three get
  // the same wrapping below.
  if (!run_err) run_err = internal::PrepareForProgram(context, program.source);
  if (!run_err) {
    run_err = Run(
        [&]() -> v8::MaybeLocal<v8::Value> {
          // The unbound script is shared by the runtimes of the isolate; binding gives it this
          // context's globals. It goes through Run, so the time limit covers top-level code too,
          // and its completion value is dropped.
          return unbound->BindToCurrentContext()->Run(context);
        },
        nullptr);
  }
  if (run_err) return Error::Wrap(Sprintf("解析脚本失败, %+v", run_err), run_err);
  // 7. handler.
  v8::Local<v8::Value> handler;
  // Reads a property of the global object, so `function handler` and `var handler` are found,
  // while a top-level `const` or `let` makes no such property and ends in this error.
  if (!global->Get(context, V8String(iso, "handler")).ToLocal(&handler) || !handler->IsFunction()) {
    return Error::New("未找到 handler 函数");
  }
  handler_.Reset(iso, handler.As<v8::Function>());
  // 8. Buffer.from: taken from the global Buffer, which the program may have replaced; while it
  // is still the library's, it is taken when the first Buffer is needed.
  if (!internal::LibraryGlobalUntouched(context, "Buffer")) {
    v8::Local<v8::Value> buffer_class;
    if (!global->Get(context, V8String(iso, "Buffer")).ToLocal(&buffer_class) ||
        !IsValid(buffer_class) || !buffer_class->IsObject()) {
      return Error::New("未加载 Buffer 模块");
    }
    buffer_class_.Reset(iso, buffer_class.As<v8::Object>());
    if (Error err = EnsureBufferClass()) return err;
  }
  return Error();
}

// Does its work once: when bufferFromFn_ is set it returns at once, so a later change to
// Buffer.from by a script is not noticed. An empty buffer_class_ means that Setup found the
// library's global untouched, and the library's class is fetched now.
Error ScriptVM::EnsureBufferClass() {
  if (!bufferFromFn_.IsEmpty()) return Error();
  v8::Isolate* iso = isolate();
  v8::Local<v8::Context> context = context_.Get(iso);
  v8::Local<v8::Object> buffer_class;
  if (buffer_class_.IsEmpty()) {
    if (Error err = internal::LibraryBufferClass(context, *globals_, &buffer_class)) return err;
    buffer_class_.Reset(iso, buffer_class);
  } else {
    buffer_class = buffer_class_.Get(iso);
  }
  v8::Local<v8::Value> from;
  if (!buffer_class->Get(context, V8String(iso, "from")).ToLocal(&from) || !from->IsFunction()) {
    return Error::New("未找到 Buffer.from 方法");
  }
  bufferFromFn_.Reset(iso, from.As<v8::Function>());
  // True only when `from` is the very function the library installed. A program that replaced it
  // gets its own function called by NewBuffer.
  nativeBufferFrom_ = globals_ && !globals_->buffer_from.IsEmpty() &&
                      from->StrictEquals(globals_->buffer_from.Get(iso));
  return Error();
}

// The way into script code for handler calls, the program's top level and Buffer.from. Passing
// owner_ lets the isolate apply this runtime's time limit and closed state.
Error ScriptVM::Run(const std::function<v8::MaybeLocal<v8::Value>()>& run,
                    v8::Local<v8::Value>* out) {
  return isolate_->Call(context_.Get(isolate()), run, out, &owner_);
}

void ScriptVM::Close() { isolate_->Close(&owner_); }

// Changes only loggerCtx_, which a renewal does not rebuild, so the new group survives it.
void ScriptVM::SetGroup(const std::string& group) {
  loggerCtx_ = loggerCtx_.WithFields([&](LogFields& f) { f.group = group; });
}

void ScriptVM::RenewIfOverBound() {
  // The exchange consumes the request, so one request leads to at most one renewal. On a closed
  // runtime it is consumed as well and nothing is rebuilt.
  if (!owner_.renew.exchange(false) || owner_.closed.load()) return;
  auto log = logger::WithContext(loggerCtx_);
  log.Warnf("脚本在内存超出上限后仍保留了过多的内存, 已重新创建运行环境, 脚本的全局状态已清空");
  Error err;
  {
    // This block must end before Setup and SetClient run: both lock lock_, and a std::mutex taken
    // twice by one thread deadlocks.
    ScriptIsolate::EnteredByThisThread(isolate_);
    loop::EventLoop::Hold hold(isolate_->loop());
    std::lock_guard<std::mutex> guard(lock_);
    v8::Locker locker(isolate());
    v8::Isolate::Scope isolate_scope(isolate());
    TearDown();
    // TearDown only resets the old globals state; Setup fills this new one. The native flag is
    // worked out again by EnsureBufferClass for the new context.
    globals_ = std::make_unique<internal::GlobalsState>();
    nativeBufferFrom_ = false;
  }
  // The old context's garbage goes before the new one is made.
  {
    loop::EventLoop::Hold hold(isolate_->loop());
    v8::Locker locker(isolate());
    v8::Isolate::Scope isolate_scope(isolate());
    isolate()->LowMemoryNotification();
  }
  err = Setup(program_, options_);
  // Without a client pointer no client object is rebuilt, and jsClient() gives undefined.
  if (!err && client_) err = SetClient(client_, build_);
  if (err) {
    log.Errorf("重新创建脚本运行环境失败, 该脚本不再运行: %v", err);
    // After a failed Setup handler_ may be empty, so the runtime is closed to make later calls
    // fail.
    Close();
  }
}

// Polls once a millisecond without taking lock_. The deadline is checked only while a call is
// under way, so an idle runtime gives true even when `until` has already passed.
bool ScriptVM::WaitIdle(std::chrono::steady_clock::time_point until) {
  while (isolate_->Busy(&owner_)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Error ScriptVM::SetClient(std::shared_ptr<void> client, const ClientObjectBuilder& build) {
  Scope scope(*this);
  // Stored before the builder runs, so that it can read client() from the runtime, and so that a
  // renewal can repeat the binding.
  client_ = std::move(client);
  build_ = build;
  v8::Local<v8::Value> object = v8::Undefined(scope.isolate());
  if (build) {
    // Keeps an exception raised while building inside this block; failure is reported through the
    // builder's Error. jsClient_ is then left with its earlier value.
    v8::TryCatch try_catch(scope.isolate());
    if (Error err = build(*this, scope.context(), &object)) return err;
  }
  jsClient_.Reset(scope.isolate(), object);
  return Error();
}

// An empty `through` makes CallThrough call the handler directly.
Error ScriptVM::CallWithClient(Scope& scope, std::span<const v8::Local<v8::Value>> args,
                               v8::Local<v8::Value>* result) {
  return CallThrough(scope, v8::Local<v8::Function>(), args, result);
}

Error ScriptVM::CallThrough(Scope& scope, v8::Local<v8::Function> through,
                            std::span<const v8::Local<v8::Value>> args,
                            v8::Local<v8::Value>* result) {
  // Handlers take a handful of arguments: no allocation per call for them.
  constexpr size_t kInline = 8;
  // Number of leading arguments. A direct call passes [jsClient, args...], so lead is 1; a call
  // through a function passes [handler, jsClient, args...], so lead is 2.
  const size_t lead = through.IsEmpty() ? 1 : 2;
  v8::Local<v8::Value> inline_argv[kInline];
  std::vector<v8::Local<v8::Value>> heap_argv;
  v8::Local<v8::Value>* argv = inline_argv;
  // With `through` set, six arguments need 6 + 2 = 8 slots and fit inline; seven need 9 and go to
  // the vector.
  if (args.size() + lead > kInline) {
    heap_argv.resize(args.size() + lead);
    argv = heap_argv.data();
  }
  v8::Local<v8::Function> handler = handler_.Get(scope.isolate());
  v8::Local<v8::Function> called = handler;
  if (!through.IsEmpty()) {
    argv[0] = handler;
    called = through;
  }
  // Slot 0 in a direct call, slot 1 behind the handler otherwise.
  argv[lead - 1] = jsClient();
  std::copy(args.begin(), args.end(), argv + lead);
  const int argc = static_cast<int>(args.size() + lead);
  v8::Local<v8::Context> context = scope.context();
  return Run([&] { return called->Call(context, v8::Undefined(scope.isolate()), argc, argv); },
             result);
}

Error ScriptVM::CallWithClient(const std::vector<entity::AnyValue>& args,
                               entity::AnyValue* result) {
  // One Scope spans conversion, call and reading, because the local handles in argv and value live
  // in its handle scope.
  Scope scope(*this);
  std::vector<v8::Local<v8::Value>> argv(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (Error err = ToValue(args[i], &argv[i])) return err;
  }
  v8::Local<v8::Value> value;
  if (Error err = CallWithClient(scope, argv, &value)) return err;
  // A caller that passes null skips the conversion, so no getter of the result runs.
  if (result == nullptr) return Error();
  // Reading the result may run getters of the script; they get the same treatment as the call.
  v8::Local<v8::Value> unused;
  // The function given to Run can return only a script value, so the conversion's error leaves
  // through this captured variable. It takes precedence over run_err, which reports what Run
  // itself caught.
  Error convert_err;
  Error run_err = Run(
      [&]() -> v8::MaybeLocal<v8::Value> {
        convert_err = ToAnyValue(scope.context(), value, result);
        return v8::Undefined(scope.isolate());
      },
      &unused);
  return convert_err ? convert_err : run_err;
}

// Recursive over lists, maps and references. Uses the isolate's current context, so a Scope must
// be held. The first element that fails ends the conversion, and *out is then not set to a partial
// array or object.
Error ScriptVM::ToValue(const entity::AnyValue& value, v8::Local<v8::Value>* out) {
  v8::Isolate* iso = isolate();
  v8::Local<v8::Context> context = iso->GetCurrentContext();
  using Kind = entity::AnyValue::Kind;
  switch (value.kind()) {
    case Kind::kNull:
      *out = v8::Null(iso);
      return Error();
    case Kind::kBool:
      *out = v8::Boolean::New(iso, value.AsBool());
      return Error();
    // Integers become script numbers, not BigInts. Beyond 2^53 they round to the nearest double:
    // 9007199254740993 arrives as 9007199254740992.
    case Kind::kInt:
      *out = v8::Number::New(iso, static_cast<double>(value.AsInt()));
      return Error();
    case Kind::kUint:
      *out = v8::Number::New(iso, static_cast<double>(value.AsUint()));
      return Error();
    case Kind::kFloat32:
      *out = v8::Number::New(iso, value.AsFloat32());
      return Error();
    case Kind::kFloat64:
      *out = v8::Number::New(iso, value.AsFloat64());
      return Error();
    case Kind::kText:
      *out = V8String(iso, value.AsText());
      return Error();
    case Kind::kBytes:
      return NewBuffer(value.AsBytes(), out);
    case Kind::kList: {
      const auto& list = value.AsList();
      v8::Local<v8::Array> array = v8::Array::New(iso, static_cast<int>(list.size()));
      for (size_t i = 0; i < list.size(); ++i) {
        v8::Local<v8::Value> item;
        if (Error err = ToValue(list[i], &item)) return err;
        if (!array->Set(context, static_cast<uint32_t>(i), item).FromMaybe(false)) {
          return Error::New("转换脚本数组失败");
        }
      }
      *out = array;
      return Error();
    }
    case Kind::kMap: {
      v8::Local<v8::Object> object = v8::Object::New(iso);
      for (const auto& [key, item_value] : value.AsMap()) {
        v8::Local<v8::Value> item;
        if (Error err = ToValue(item_value, &item)) return err;
        if (std::string e = SetProperty(context, object, key, item); !e.empty()) {
          return Error::New(e);
        }
      }
      *out = object;
      return Error();
    }
    // A reference is replaced by the value it points to, through further references if need be; a
    // null one becomes null.
    case Kind::kRef:
      if (!value.AsRef()) {
        *out = v8::Null(iso);
        return Error();
      }
      return ToValue(*value.AsRef(), out);
  }
  *out = v8::Undefined(iso);
  return Error();
}

// Copies the bytes first, so the Buffer never aliases the caller's span. It then takes the native
// path when Buffer.from is the library's own, or calls the captured function. Needs a Scope, since
// it uses the current context.
Error ScriptVM::NewBuffer(std::span<const uint8_t> bytes, v8::Local<v8::Value>* out) {
  v8::Isolate* iso = isolate();
  v8::Local<v8::Context> context = iso->GetCurrentContext();
  if (Error err = EnsureBufferClass()) return err;
  v8::Local<v8::ArrayBuffer> copy;
  if (Error err = NewArrayBufferCopy(iso, bytes, &copy)) return err;
  v8::Local<v8::Object> receiver = buffer_class_.Get(iso);
  if (nativeBufferFrom_) {
    // What the library's Buffer.from does with an ArrayBuffer: a Uint8Array over all of it whose
    // prototype is the library's Buffer.prototype. Made here, it costs no script call.
    v8::TryCatch guard(iso);
    v8::Local<v8::Value> proto;
    // Covers the whole copy: offset 0 and bytes.size() elements. If reading or setting the
    // prototype fails, the view is dropped, `guard` swallows the exception and the script call
    // below is used instead.
    v8::Local<v8::Uint8Array> view = v8::Uint8Array::New(copy, 0, bytes.size());
    if (globals_->buffer_class.Get(iso)
            ->Get(context, isolate_->Name("prototype"))
            .ToLocal(&proto) &&
        proto->IsObject() && view->SetPrototype(context, proto).FromMaybe(false)) {
      *out = view;
      return Error();
    }
  }
  v8::Local<v8::Function> from = bufferFromFn_.Get(iso);
  v8::Local<v8::Value> argv[] = {copy};
  // Passes the class as `this`, as the script expression Buffer.from(copy) would. Running through
  // Run puts a replaced Buffer.from under the time limit and error handling.
  return Run([&] { return from->Call(context, receiver, 1, argv); }, out);
}

// *out is emptied first, so a missing value yields an empty span without an error. The `script::`
// prefix is needed because this member hides the free function of the same name.
Error ScriptVM::BufferToBytes(v8::Local<v8::Value> value, std::span<const uint8_t>* out) {
  *out = {};
  if (!IsValid(value)) return Error();
  return script::BufferToBytes(isolate()->GetCurrentContext(), value, out);
}

}  // namespace tcd::script
