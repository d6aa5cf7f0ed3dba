// The library globals of a runtime. Running all eight libraries costs a context about 17 ms and
// 1.2 MB, and most handlers touch one or two of them, so each library runs in a context only when
// a script first reads one of its globals, from code compiled once per isolate. Scripts see the
// same globals as if the libraries had run first: the same names in the same order, the same
// objects under an alias and its library's name, data properties that a script may read, assign,
// redeclare with `var` or (the aliases) delete.
//
// Each library runs as it ran in a fresh context before any script: inside a function whose
// parameters stand for the globals that the bundles probe while they load (module systems,
// `window`, `self`, `global`), which were absent then, and for `globalThis`, on which crypto-js
// and iconv-lite found the crypto helper and the buffer module object. lodash looks for its root
// object through `global`; it gets a view of the real global on which, while lodash loads, `_` is
// still undefined and `Buffer` the module object. Names that the libraries read when they are
// called (`Buffer`, `require`) stay the real globals; while libraries load, the global `Buffer`
// reads as the buffer module object, as it did then.

#include <cctype>
#include <random>
#include <string>
#include <string_view>

#include "internal/service/script/engine_internal.h"
#include "internal/service/script/library_sources.h"
#include "internal/service/script/script_globals.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/script/script_vm.h"
#include "internal/service/script/v8_util.h"
#include "jsruntime/library_bundles.h"
#include "sdk/utils/format.h"

namespace tcd::script::internal {
namespace {

// The index of each library in jsruntime::LibraryBundles().
enum Library : int {
  kBcd = 0,
  kBuffer = 1,
  kLodash = 2,
  kCryptoJs = 3,
  kMoment = 4,
  kXmlJs = 5,
  kFormulajs = 6,
  kIconv = 7,
};

// A global of the runtime that a library defines.
struct LibraryGlobal {
  const char* name;
  Library library;
  // `Buffer` is the class of the buffer module, not the module itself.
  bool buffer_class;
  // Library names were `var` declarations (not deletable), aliases plain assignments.
  bool alias;
};

// In the order in which the globals came to be when the libraries ran first.
constexpr LibraryGlobal kGlobals[] = {
    {"bcd", kBcd, false, false},
    {"Buffer", kBuffer, true, false},
    {"lodash", kLodash, false, false},
    {"cryptoJs", kCryptoJs, false, false},
    {"moment", kMoment, false, false},
    {"xmlJs", kXmlJs, false, false},
    {"formulajsformulajs", kFormulajs, false, false},
    {"iconvLite", kIconv, false, false},
    {"_", kLodash, false, true},
    {"CryptoJS", kCryptoJs, false, true},
    {"formulajs", kFormulajs, false, true},
    {"iconv", kIconv, false, true},
};

constexpr const char* kParams = "globalThis, global, window, self, define, module, exports";

// What crypto-js calls for its random functions: fills an integer typed array with random bytes.
void GetRandomValues(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsArrayBufferView()) {
    isolate->ThrowException(v8::Exception::TypeError(
        V8String(isolate, "getRandomValues: argument is not a typed array")));
    return;
  }
  auto view = info[0].As<v8::ArrayBufferView>();
  auto* bytes = static_cast<uint8_t*>(view->Buffer()->Data()) + view->ByteOffset();
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  for (size_t i = 0; i < view->ByteLength(); ++i) bytes[i] = static_cast<uint8_t>(generator());
  info.GetReturnValue().Set(view);
}

// The `get` trap of lodash's view of the global: while `state.loading` is true, `_` is undefined
// and `Buffer` is `state.buffer`, as they were when lodash first ran. No global is referred to, so
// a script's own globals cannot change it.
constexpr const char* kRootViewTrap = R"JS((function (state) {
  return function (target, key) {
    if (state.loading) {
      if (key === '_') return undefined;
      if (key === 'Buffer') return state.buffer;
    }
    return target[key];
  };
}))JS";

Error Compile(v8::Isolate* isolate, const std::string& key, v8::Local<v8::String> source,
              v8::Local<v8::UnboundScript>* out) {
  return ScriptIsolate::From(isolate)->CachedScript(
      key,
      [&](v8::Local<v8::UnboundScript>* compiled) {
        v8::TryCatch try_catch(isolate);
        v8::ScriptOrigin origin(isolate, V8String(isolate, key));
        v8::ScriptCompiler::Source script_source(source, origin);
        if (!v8::ScriptCompiler::CompileUnboundScript(isolate, &script_source).ToLocal(compiled)) {
          return Error::New(Sprintf("cannot compile %s", key));
        }
        return Error();
      },
      out);
}

// Runs a cached function expression in `context` and gives the function.
bool FunctionOf(v8::Local<v8::Context> context, v8::Local<v8::UnboundScript> unbound,
                v8::Local<v8::Function>* out) {
  v8::Local<v8::Value> value;
  if (!unbound->BindToCurrentContext()->Run(context).ToLocal(&value) || !value->IsFunction()) {
    return false;
  }
  *out = value.As<v8::Function>();
  return true;
}

void Throw(v8::Isolate* isolate, const Error& err) {
  isolate->ThrowException(v8::Exception::Error(V8String(isolate, err.Text())));
}

bool Load(v8::Local<v8::Context> context, GlobalsState& state, Library library,
          v8::Local<v8::Value>* out);

// lodash's `global`: a proxy of the context's global with the trap above.
bool RootView(v8::Local<v8::Context> context, v8::Local<v8::Value> buffer,
              v8::Local<v8::Object>* view_state, v8::Local<v8::Value>* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::UnboundScript> unbound;
  if (Error err = Compile(isolate, "lodash-root", V8String(isolate, kRootViewTrap), &unbound)) {
    Throw(isolate, err);
    return false;
  }
  v8::Local<v8::Function> make;
  if (!FunctionOf(context, unbound, &make)) return false;
  v8::Local<v8::Object> state = v8::Object::New(isolate);
  if (!state->Set(context, V8String(isolate, "loading"), v8::True(isolate)).FromMaybe(false) ||
      !state->Set(context, V8String(isolate, "buffer"), buffer).FromMaybe(false)) {
    return false;
  }
  v8::Local<v8::Value> argv[] = {state};
  v8::Local<v8::Value> trap;
  if (!make->Call(context, v8::Undefined(isolate), 1, argv).ToLocal(&trap)) return false;
  v8::Local<v8::Object> handler = v8::Object::New(isolate);
  if (!handler->Set(context, V8String(isolate, "get"), trap).FromMaybe(false)) return false;
  v8::Local<v8::Proxy> proxy;
  if (!v8::Proxy::New(context, context->Global(), handler).ToLocal(&proxy)) return false;
  *view_state = state;
  *out = proxy;
  return true;
}

bool Run(v8::Local<v8::Context> context, GlobalsState& state, Library library,
         v8::Local<v8::Value>* out) {
  v8::Isolate* isolate = context->GetIsolate();
  const jsruntime::LibraryBundle& bundle = jsruntime::LibraryBundles()[library];
  v8::Local<v8::Value> buffer_module = v8::Undefined(isolate);
  if (library > kBuffer && !Load(context, state, kBuffer, &buffer_module)) return false;

  v8::Local<v8::UnboundScript> unbound;
  Error err = Compile(
      isolate, std::string(bundle.name),
      v8::String::Concat(
          isolate,
          v8::String::Concat(isolate, V8String(isolate, Sprintf("(function (%s) {\n", kParams)),
                             LibrarySources::Get().Source(isolate, bundle.source)),
          V8String(isolate, Sprintf("\n;return %s;\n})", bundle.global))),
      &unbound);
  if (err) {
    Throw(isolate, err);
    return false;
  }
  v8::Local<v8::Function> fn;
  if (!FunctionOf(context, unbound, &fn)) return false;

  v8::Local<v8::Function> get_random_values;
  if (!v8::Function::New(context, GetRandomValues).ToLocal(&get_random_values)) return false;
  v8::Local<v8::Object> crypto = v8::Object::New(isolate);
  v8::Local<v8::Object> global_this = v8::Object::New(isolate);
  if (!crypto->Set(context, V8String(isolate, "getRandomValues"), get_random_values)
           .FromMaybe(false) ||
      !global_this->Set(context, V8String(isolate, "crypto"), crypto).FromMaybe(false) ||
      (library > kBuffer &&
       !global_this->Set(context, V8String(isolate, "Buffer"), buffer_module).FromMaybe(false))) {
    return false;
  }
  v8::Local<v8::Value> global = v8::Undefined(isolate);
  v8::Local<v8::Object> view_state;
  if (library == kLodash && !RootView(context, buffer_module, &view_state, &global)) return false;

  v8::Local<v8::Value> undefined = v8::Undefined(isolate);
  v8::Local<v8::Value> argv[] = {global_this, global,    undefined, undefined,
                                 undefined,   undefined, undefined};
  v8::Local<v8::Value> value;
  const bool ran =
      fn->Call(context, context->Global(), static_cast<int>(std::size(argv)), argv).ToLocal(&value);
  if (!view_state.IsEmpty()) {
    // Only while loading: afterwards lodash reads the real globals through its root.
    const bool ended =
        view_state->Set(context, V8String(isolate, "loading"), v8::False(isolate)).FromMaybe(false);
    (void)ended;
  }
  if (!ran) return false;
  *out = value;
  return true;
}

// The value of a library in the context, run now if it has not run yet. False with an exception
// pending when it fails.
bool Load(v8::Local<v8::Context> context, GlobalsState& state, Library library,
          v8::Local<v8::Value>* out) {
  v8::Isolate* isolate = context->GetIsolate();
  auto& slot = state.libraries[library];
  if (!slot.IsEmpty()) {
    *out = slot.Get(isolate);
    return true;
  }
  const unsigned bit = 1u << library;
  state.loading |= bit;
  v8::Local<v8::Value> value;
  const bool ran = Run(context, state, library, &value);
  state.loading &= ~bit;
  if (!ran) return false;
  slot.Reset(isolate, value);
  if (library == kBuffer) {
    // Buffer.from as the library made it, before any script could replace it: while the runtime
    // uses this one, Buffers are made the way it makes them without calling it.
    v8::Local<v8::Value> buffer_class, from;
    if (value->IsObject() &&
        value.As<v8::Object>()->Get(context, V8String(isolate, "Buffer")).ToLocal(&buffer_class) &&
        buffer_class->IsObject() &&
        buffer_class.As<v8::Object>()->Get(context, V8String(isolate, "from")).ToLocal(&from) &&
        from->IsFunction()) {
      state.buffer_class.Reset(isolate, buffer_class.As<v8::Object>());
      state.buffer_from.Reset(isolate, from.As<v8::Function>());
    }
  }
  *out = value;
  return true;
}

void LibraryGetter(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context;
  if (!info.Holder()->GetCreationContext().ToLocal(&context)) return;
  ScriptVM* vm = ScriptVM::FromContext(context);
  if (vm == nullptr) return;
  GlobalsState& state = vm->globals_state();
  const LibraryGlobal& global = kGlobals[info.Data().As<v8::Int32>()->Value()];
  if (state.loading != 0) {
    // Read by a library while libraries load: what it found when the libraries ran first. The
    // property stays as it is.
    if (state.loading & (1u << global.library)) return;  // itself: undefined
    if (global.library == kBuffer) {
      v8::Local<v8::Value> module;
      if (Load(context, state, kBuffer, &module)) info.GetReturnValue().Set(module);
      return;
    }
  }
  v8::Local<v8::Value> value;
  if (!Load(context, state, global.library, &value)) return;
  if (global.buffer_class) {
    if (!value->IsObject() ||
        !value.As<v8::Object>()->Get(context, V8String(isolate, "Buffer")).ToLocal(&value)) {
      return;
    }
  }
  // From now on a plain data property with the library as its value, as if it had been assigned
  // (the property's setter turns it into one and keeps its attributes).
  if (!context->Global()->Set(context, name, value).FromMaybe(false)) return;
  info.GetReturnValue().Set(value);
}

}  // namespace

Error InstallLibraries(v8::Local<v8::Context> context) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Object> global = context->Global();
  for (size_t i = 0; i < std::size(kGlobals); ++i) {
    const LibraryGlobal& g = kGlobals[i];
    const auto attributes = g.alias ? v8::None : v8::DontDelete;
    if (!global
             ->SetNativeDataProperty(context, V8String(isolate, g.name), LibraryGetter, nullptr,
                                     v8::Int32::New(isolate, static_cast<int>(i)), attributes)
             .FromMaybe(false)) {
      return Error::New(Sprintf("cannot define the library global %s", g.name)).WithCode(100040002);
    }
  }
  return Error();
}

Error LibraryBufferClass(v8::Local<v8::Context> context, GlobalsState& state,
                         v8::Local<v8::Object>* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::Value> module;
  v8::Local<v8::Value> buffer_class;
  if (!Load(context, state, kBuffer, &module) || !module->IsObject() ||
      !module.As<v8::Object>()->Get(context, V8String(isolate, "Buffer")).ToLocal(&buffer_class) ||
      !buffer_class->IsObject()) {
    if (try_catch.HasCaught()) return ExceptionError(isolate, context, try_catch);
    return Error::New("未加载 Buffer 模块");
  }
  *out = buffer_class.As<v8::Object>();
  return Error();
}

namespace {

bool IdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether `source` has `function NAME` (or `function* NAME`) anywhere.
bool DeclaresFunction(std::string_view source, std::string_view name) {
  for (size_t at = source.find(name); at != std::string_view::npos;
       at = source.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at > 0 && IdentifierChar(source[at - 1])) ||
        (end < source.size() && IdentifierChar(source[end]))) {
      continue;
    }
    size_t i = at;
    while (i > 0 &&
           (std::isspace(static_cast<unsigned char>(source[i - 1])) || source[i - 1] == '*'))
      --i;
    constexpr std::string_view kFunction = "function";
    if (i >= kFunction.size() &&
        source.substr(i - kFunction.size(), kFunction.size()) == kFunction &&
        (i == kFunction.size() || !IdentifierChar(source[i - kFunction.size() - 1]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

Error PrepareForProgram(v8::Local<v8::Context> context, std::string_view source) {
  v8::Isolate* isolate = context->GetIsolate();
  for (const LibraryGlobal& g : kGlobals) {
    if (g.alias || !DeclaresFunction(source, g.name)) continue;
    v8::TryCatch try_catch(isolate);
    v8::Local<v8::Value> value;
    if (!context->Global()->Get(context, V8String(isolate, g.name)).ToLocal(&value)) {
      if (try_catch.HasCaught()) return ExceptionError(isolate, context, try_catch);
      return Error::New(Sprintf("cannot load the library global %s", g.name));
    }
  }
  return Error();
}

bool LibraryGlobalUntouched(v8::Local<v8::Context> context, const char* name) {
  v8::Isolate* isolate = context->GetIsolate();
  return context->Global()
      ->HasRealNamedCallbackProperty(context, V8String(isolate, name))
      .FromMaybe(false);
}

}  // namespace tcd::script::internal
