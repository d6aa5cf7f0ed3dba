/*
 * Gives a script context its console, require, apilib and logger globals, all native callbacks
 * that find their runtime through the current context. The Install functions build the objects,
 * and the callbacks then share the runtime's GlobalsState: the console object, the util module
 * with its format function, and the modules loaded so far. A require call resolves an id to a
 * file, checks that it lies under the working directory, and runs it with a require bound to the
 * file's own folder. Failures inside callbacks are left as pending V8 exceptions, while the
 * Install functions return an Error.
 */
#include "internal/service/script/script_globals.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/service/script/builtin/script_arg.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/script/script_vm.h"
#include "internal/service/script/v8_util.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"

namespace tcd::script::internal {
namespace {

namespace fs = std::filesystem;

// The include sits inside the initializer, so the included file must hold just an expression, such
// as a string literal, without a semicolon.
constexpr std::string_view kUtilSource =
#include "internal/service/script/util_format.js.inc"
    ;

// Only schedules the exception: native code runs on after it, so the caller must return to the
// script at once.
void Throw(v8::Isolate* isolate, const std::string& text) {
  isolate->ThrowException(v8::Exception::Error(V8String(isolate, text)));
}

// `data` is stored with the function and comes back as info.Data() on each call, which lets one
// callback serve several names. Left empty, it reads as undefined there.
Error PutFunction(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                  std::string_view name, v8::FunctionCallback callback,
                  v8::Local<v8::Value> data = v8::Local<v8::Value>()) {
  v8::Local<v8::Function> fn;
  if (!v8::Function::New(context, callback, data).ToLocal(&fn)) {
    return Error::New(Sprintf("cannot create function %s", name));
  }
  fn->SetName(V8String(context->GetIsolate(), name));
  if (std::string e = SetProperty(context, object, name, fn); !e.empty()) return Error::New(e);
  return Error();
}

// The util module of the context: format and inspect from script text (compiled once per isolate),
// made the first time a script logs to the console or requires it. Empty with an exception pending
// when it cannot be made.
v8::MaybeLocal<v8::Object> Util(v8::Local<v8::Context> context, GlobalsState& state) {
  v8::Isolate* isolate = context->GetIsolate();
  // A filled util handle implies a filled format handle, because both are set together below once
  // all checks have passed. FormatArgs relies on this when it calls Util first and then uses
  // state.format.
  if (!state.util.IsEmpty()) return state.util.Get(isolate);
  ScriptIsolate* owner = ScriptIsolate::From(isolate);
  v8::Local<v8::UnboundScript> unbound;
  Error err = owner->CachedScript(
      "util",
      [&](v8::Local<v8::UnboundScript>* out) {
        v8::ScriptOrigin origin(isolate, V8String(isolate, "util"));
        v8::ScriptCompiler::Source source(V8String(isolate, kUtilSource), origin);
        if (!v8::ScriptCompiler::CompileUnboundScript(isolate, &source).ToLocal(out)) {
          return Error::New("cannot compile the util module");
        }
        return Error();
      },
      &unbound);
  if (err) {
    Throw(isolate, err.Text());
    return {};
  }
  v8::Local<v8::Value> util;
  // An unbound script belongs to no context, so the one compiled copy can be run in each context
  // that needs it. Every run yields a util object of that context's own.
  if (!unbound->BindToCurrentContext()->Run(context).ToLocal(&util)) return {};
  v8::Local<v8::Value> format;
  if (!util->IsObject() ||
      !util.As<v8::Object>()->Get(context, V8String(isolate, "format")).ToLocal(&format) ||
      !format->IsFunction()) {
    Throw(isolate, "cannot create util.format");
    return {};
  }
  state.format.Reset(isolate, format.As<v8::Function>());
  state.util.Reset(isolate, util.As<v8::Object>());
  return util.As<v8::Object>();
}

// The arguments formatted by util.format; empty when formatting threw (the exception stays
// pending for the script).
std::optional<std::string> FormatArgs(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  GlobalsState& state = ScriptVM::FromContext(context)->globals_state();
  if (Util(context, state).IsEmpty()) return std::nullopt;
  std::vector<v8::Local<v8::Value>> argv(info.Length());
  for (int i = 0; i < info.Length(); ++i) argv[i] = info[i];
  v8::Local<v8::Value> text;
  if (!state.format.Get(isolate)
           ->Call(context, v8::Undefined(isolate), static_cast<int>(argv.size()), argv.data())
           .ToLocal(&text)) {
    return std::nullopt;
  }
  return ToUtf8(isolate, text);
}

// Local time to the second: 19 characters and the terminator, which fit the 32 bytes of the
// buffer. localtime_r fills the caller's tm, so threads logging at the same time do not share a
// result.
std::string LocalDateTime() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The value travels as an integer in the data of each console function and selects the destination
// in ConsoleWrite.
enum ConsoleKind { kStdout = 0, kProcessLog = 1 };

// Formatting runs first, so nothing is written when an argument's conversion throws. Only the
// standard output branch adds the time and the newline itself.
void ConsoleWrite(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::optional<std::string> text = FormatArgs(info);
  if (!text) return;
  if (info.Data().As<v8::Int32>()->Value() == kStdout) {
    logger::StdoutWriter()->Write(LocalDateTime() + " " + *text + "\n");
  } else {
    logger::ProcessLogger().Log(logger::Level::kInfo, *text);
  }
}

// ---- require ----

bool Within(const fs::path& root, const fs::path& path) {
  // Compares whole path components, not characters: with root /srv/app, /srv/app/lib is inside,
  // but /srv/application is not, as "application" differs from "app". The root counts as inside
  // itself. The test is purely lexical, so links and ".." must be resolved beforehand.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// The exact name wins, then .js, then .json. The extension is appended, not substituted: "a.min"
// is tried as "a.min.js". The error code overload makes an unreadable or absent path count as no
// match instead of throwing a C++ exception.
std::optional<fs::path> AsFile(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  for (const char* ext : {".js", ".json"}) {
    fs::path candidate = path;
    candidate += ext;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> AsIndex(const fs::path& dir) {
  std::error_code ec;
  for (const char* index : {"index.js", "index.json"}) {
    if (fs::is_regular_file(dir / index, ec)) return dir / index;
  }
  return std::nullopt;
}

bool ReadFile(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  // An empty file makes this insertion set the stream's fail bit, yet the text is then simply
  // empty and the read still counts as a success.
  text << in.rdbuf();
  *out = text.str();
  return true;
}

// The "main" entry of package.json goes first, as a file and then as a folder with an index. If it
// is absent, not a string or leads nowhere, the folder's own index file is used.
std::optional<fs::path> AsDirectory(v8::Local<v8::Context> context, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::string manifest;
  if (ReadFile(dir / "package.json", &manifest)) {
    v8::Isolate* isolate = context->GetIsolate();
    // Swallows the exception of a malformed package.json, so that the lookup goes on to the index
    // files with nothing left pending for the script.
    v8::TryCatch try_catch(isolate);
    v8::Local<v8::Value> parsed;
    v8::Local<v8::Value> main;
    if (v8::JSON::Parse(context, V8String(isolate, manifest)).ToLocal(&parsed) &&
        parsed->IsObject() &&
        parsed.As<v8::Object>()->Get(context, V8String(isolate, "main")).ToLocal(&main) &&
        main->IsString()) {
      const fs::path target = (dir / ToUtf8(isolate, main)).lexically_normal();
      if (auto file = AsFile(target)) return file;
      if (auto index = AsIndex(target)) return index;
    }
  }
  return AsIndex(dir);
}

// Returns a candidate only. The result may still lie outside the root, through "..", an absolute
// id, a "main" entry or a link, so Require must canonicalize and check it before loading.
std::optional<fs::path> Resolve(v8::Local<v8::Context> context, const std::string& id,
                                const fs::path& base, const fs::path& root) {
  const bool relative = id == "." || id == ".." || id.rfind("./", 0) == 0 ||
                        id.rfind("../", 0) == 0 || id.rfind('/', 0) == 0;
  if (relative) {
    // Joining with an absolute id discards the base: /srv/app joined with /srv/x.js gives
    // /srv/x.js.
    const fs::path target = (base / id).lexically_normal();
    if (auto file = AsFile(target)) return file;
    return AsDirectory(context, target);
  }
  // Bare names come from node_modules folders, from the requiring module's folder up to the
  // working directory and no further.
  for (fs::path dir = base; Within(root, dir); dir = dir.parent_path()) {
    // With root /srv/app and base /srv/app/lib, the name x is sought as
    // /srv/app/lib/node_modules/x, then as /srv/app/node_modules/x. A base outside the root never
    // enters the loop, so bare names are not found from there.
    const fs::path target = dir / "node_modules" / id;
    if (auto file = AsFile(target)) return file;
    if (auto found = AsDirectory(context, target)) return found;
    // The root's own node_modules has been tried by now. The parent checks end the walk at the top
    // of the file system, where a path is its own parent.
    if (dir == root || !dir.has_parent_path() || dir.parent_path() == dir) break;
  }
  return std::nullopt;
}

// Declared ahead because NewRequire creates functions that call it, while loading a module from it
// leads back to NewRequire.
void Require(const v8::FunctionCallbackInfo<v8::Value>& info);

// Binds the folder to the function as its data, so each module's relative ids resolve from that
// module's own folder. An empty `dir` leaves the data undefined, which Require takes as the
// working directory.
v8::MaybeLocal<v8::Function> NewRequire(v8::Local<v8::Context> context, const fs::path& dir) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> data;
  if (!dir.empty()) data = V8String(isolate, dir.string());
  v8::Local<v8::Function> fn;
  if (!v8::Function::New(context, Require, data).ToLocal(&fn)) return {};
  fn->SetName(V8String(isolate, "require"));
  return fn;
}

// Loads a file module into `module` (whose exports the module may replace).
bool LoadModule(v8::Local<v8::Context> context, const fs::path& path,
                v8::Local<v8::Object> module) {
  v8::Isolate* isolate = context->GetIsolate();
  std::string source;
  // Every false return of this function leaves an exception pending, which Require passes on to
  // the script unchanged.
  if (!ReadFile(path, &source)) {
    Throw(isolate, Sprintf("Cannot read module '%s'", path.string()));
    return false;
  }
  v8::Local<v8::String> exports_key = V8String(isolate, "exports");
  // JSON is parsed, not run: the parsed value replaces the exports object outright, and may be an
  // array or a plain number.
  if (path.extension() == ".json") {
    v8::Local<v8::Value> parsed;
    if (!v8::JSON::Parse(context, V8String(isolate, source)).ToLocal(&parsed)) return false;
    return module->Set(context, exports_key, parsed).FromMaybe(false);
  }
  v8::ScriptOrigin origin(isolate, V8String(isolate, path.string()));
  v8::ScriptCompiler::Source script_source(V8String(isolate, source), origin);
  v8::Local<v8::String> params[] = {exports_key, V8String(isolate, "require"),
                                    V8String(isolate, "module"), V8String(isolate, "__filename"),
                                    V8String(isolate, "__dirname")};
  v8::Local<v8::Function> fn;
  // Compiles the text as the body of a function with these five parameters, so that top-level
  // declarations stay local to the module. No wrapper text is added, and positions in stack traces
  // match the file.
  if (!v8::ScriptCompiler::CompileFunction(context, &script_source, 5, params).ToLocal(&fn)) {
    return false;
  }
  v8::Local<v8::Value> exports;
  v8::Local<v8::Function> require;
  if (!module->Get(context, exports_key).ToLocal(&exports) ||
      !NewRequire(context, path.parent_path()).ToLocal(&require)) {
    return false;
  }
  v8::Local<v8::Value> argv[] = {exports, require, module, V8String(isolate, path.string()),
                                 V8String(isolate, path.parent_path().string())};
  // The return value is ignored; an empty result means the module threw. As in Node, `this` is the
  // initial exports object.
  return !fn->Call(context, exports, 5, argv).IsEmpty();
}

void Require(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  GlobalsState& state = ScriptVM::FromContext(context)->globals_state();
  if (info.Length() < 1 || !info[0]->IsString()) {
    isolate->ThrowException(
        v8::Exception::TypeError(V8String(isolate, "The \"id\" argument must be of type string")));
    return;
  }
  const std::string id = ToUtf8(isolate, info[0]);
  // The built-in names are taken before any file lookup, so a node_modules folder called console
  // or util cannot replace them.
  if (id == "console") {
    info.GetReturnValue().Set(state.console.Get(isolate));
    return;
  }
  if (id == "util") {
    v8::Local<v8::Object> util;
    if (Util(context, state).ToLocal(&util)) info.GetReturnValue().Set(util);
    return;
  }
  std::error_code ec;
  // The root is canonical, like the path it is later compared with; otherwise a working directory
  // reached through a link would not match its own files.
  const fs::path root = fs::weakly_canonical(fs::current_path(ec), ec);
  if (ec || id.empty()) {
    Throw(isolate, Sprintf("Cannot find module '%s'", id));
    return;
  }
  fs::path base = root;
  if (info.Data()->IsString()) base = fs::path(ToUtf8(isolate, info.Data()));
  std::optional<fs::path> found = Resolve(context, id, base, root);
  if (!found) {
    Throw(isolate, Sprintf("Cannot find module '%s'", id));
    return;
  }
  const fs::path path = fs::weakly_canonical(*found, ec);
  // Scripts may load modules of the working directory only: a "../" or absolute path, or a link,
  // that leads elsewhere is refused.
  if (ec || !Within(root, path)) {
    Throw(isolate, Sprintf("Cannot load module '%s': outside the working directory", id));
    return;
  }
  v8::Local<v8::String> exports_key = V8String(isolate, "exports");
  // The canonical path is the key, so "./a", "./a.js" and a link to the same file share one module
  // object and the file runs once.
  auto cached = state.modules.find(path.string());
  if (cached != state.modules.end()) {
    v8::Local<v8::Value> exports;
    // Reads the exports from the module object at this moment instead of storing them, so a
    // replaced module.exports is seen even by a require made while the module is still running.
    if (cached->second.Get(isolate)->Get(context, exports_key).ToLocal(&exports)) {
      info.GetReturnValue().Set(exports);
    }
    return;
  }
  v8::Local<v8::Object> module = v8::Object::New(isolate);
  if (!module->Set(context, exports_key, v8::Object::New(isolate)).FromMaybe(false) ||
      !module->Set(context, V8String(isolate, "id"), V8String(isolate, path.string()))
           .FromMaybe(false) ||
      !module->Set(context, V8String(isolate, "filename"), V8String(isolate, path.string()))
           .FromMaybe(false)) {
    return;
  }
  // Cached before it runs, so that a cycle sees the partly filled exports as in Node.
  state.modules[path.string()].Reset(isolate, module);
  if (!LoadModule(context, path, module)) {
    // Without this, the next require would return the partly filled exports of a failed module;
    // now it runs the file again. Entries of nested modules that loaded successfully stay.
    state.modules.erase(path.string());
    return;
  }
  // Read again after the run because the module may have assigned a new value to module.exports.
  v8::Local<v8::Value> exports;
  if (module->Get(context, exports_key).ToLocal(&exports)) info.GetReturnValue().Set(exports);
}

// ---- apilib, logger ----

void SleepMill(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // A missing argument counts as 0 and returns at once. So does one whose conversion throws, and
  // that exception then reaches the script.
  const double ms = info.Length() > 0 ? info[0]->NumberValue(context).FromMaybe(0) : 0;
  const int64_t millis = builtin::NumberToInt64(ms);
  if (millis <= 0) return;
  // Fetched before the isolate is unlocked, since reaching it goes through the V8 context. No
  // handle may be used while `unlocked` exists.
  const CallContext ctx = ScriptVM::FromContext(context)->ctx();
  ScriptIsolate::Unlocked unlocked(isolate);
  ctx.SleepFor(std::chrono::milliseconds(millis));
}

void LoggerWrite(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const auto level = static_cast<logger::Level>(info.Data().As<v8::Int32>()->Value());
  logger::Logger log = logger::WithContext(ScriptVM::FromContext(context)->loggerCtx());
  // Tested before the arguments are converted, so a disabled level costs no string building and
  // does not run a script's toString.
  if (!log.Enabled(level)) return;
  std::string text;
  // Arguments are joined by single spaces without format codes: ("%d", 5) gives "%d 5", where
  // console.log would substitute the number.
  for (int i = 0; i < info.Length(); ++i) {
    if (i > 0) text += ' ';
    v8::Local<v8::Value> arg = info[i];
    // ToString throws a TypeError on a symbol, so symbols are written through their detail string,
    // such as Symbol(x).
    if (arg->IsSymbol()) {
      v8::Local<v8::String> detail;
      if (arg->ToDetailString(context).ToLocal(&detail)) text += ToUtf8(isolate, detail);
      continue;
    }
    v8::Local<v8::String> arg_text;
    if (!arg->ToString(context).ToLocal(&arg_text)) return;  // the script's toString threw
    text += ToUtf8(isolate, arg_text);
  }
  log.Log(level, text);
}

}  // namespace

// Must run while the isolate still exists, because V8 releases handles through it. Clearing util
// also makes the next Util call run the script anew, and clearing modules makes files load again.
void GlobalsState::Reset() {
  console.Reset();
  util.Reset();
  format.Reset();
  for (auto& library : libraries) library.Reset();
  loading = 0;
  buffer_class.Reset();
  buffer_from.Reset();
  modules.clear();
}

Error InstallRequireAndConsole(v8::Local<v8::Context> context, GlobalsState* state) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Object> global = context->Global();

  v8::Local<v8::Object> console = v8::Object::New(isolate);
  struct Method {
    const char* name;
    ConsoleKind kind;
  };
  for (const Method& m : {Method{"log", kStdout}, Method{"info", kStdout}, Method{"debug", kStdout},
                          Method{"warn", kProcessLog}, Method{"error", kProcessLog}}) {
    if (Error err = PutFunction(context, console, m.name, ConsoleWrite,
                                v8::Integer::New(isolate, m.kind))) {
      return err;
    }
  }
  // Kept apart from the global property, so require("console") still returns this object after a
  // script has assigned something else to the global.
  state->console.Reset(isolate, console);
  if (std::string e = SetProperty(context, global, "console", console); !e.empty()) {
    return Error::New(e);
  }

  v8::Local<v8::Function> require;
  // Without a folder of its own, the global require resolves from the working directory at the
  // time of each call.
  if (!NewRequire(context, fs::path()).ToLocal(&require)) {
    return Error::New("cannot create require");
  }
  if (std::string e = SetProperty(context, global, "require", require); !e.empty()) {
    return Error::New(e);
  }
  return Error();
}

Error InstallApilib(v8::Local<v8::Context> context) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Object> apilib = v8::Object::New(isolate);
  if (Error err = PutFunction(context, apilib, "SleepMill", SleepMill)) return err;
  if (std::string e = SetProperty(context, context->Global(), "apilib", apilib); !e.empty()) {
    return Error::New(e);
  }
  return Error();
}

// The four methods share LoggerWrite and differ only in the level, stored as an integer in the
// function's data and cast back there. The logger itself is made on each call from the runtime's
// current logger context.
Error InstallLogger(v8::Local<v8::Context> context) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Object> object = v8::Object::New(isolate);
  struct Method {
    const char* name;
    logger::Level level;
  };
  for (const Method& m :
       {Method{"Debug", logger::Level::kDebug}, Method{"Info", logger::Level::kInfo},
        Method{"Warn", logger::Level::kWarn}, Method{"Error", logger::Level::kError}}) {
    if (Error err = PutFunction(context, object, m.name, LoggerWrite,
                                v8::Integer::New(isolate, static_cast<int>(m.level)))) {
      return err;
    }
  }
  if (std::string e = SetProperty(context, context->Global(), "logger", object); !e.empty()) {
    return Error::New(e);
  }
  return Error();
}

}  // namespace tcd::script::internal
