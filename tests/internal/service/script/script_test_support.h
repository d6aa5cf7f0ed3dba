#pragma once
// Runtimes for tests: a program compiled from text and a runtime created from it, and evaluation
// of expressions inside a runtime.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/script/script_vm.h"
#include "internal/service/script/v8_util.h"

namespace tcd::script::testing {

inline Error NewVM(std::string_view source, std::unique_ptr<ScriptVM>* out,
                   std::vector<OptionPtr> options = {}, ScriptVMEnv env = {}) {
  Program program;
  if (Error err = CompileProgram("test.js", std::string(source), &program)) return err;
  return NewScriptVM(env, "table-1", "数据处理脚本", program, options, out);
}

// Evaluates `expression` as global code of the runtime under the caller's scope.
inline Error Eval(ScriptVM& vm, ScriptVM::Scope& scope, std::string_view expression,
                  v8::Local<v8::Value>* out) {
  return vm.Run(
      [&]() -> v8::MaybeLocal<v8::Value> {
        v8::Local<v8::Script> script;
        if (!v8::Script::Compile(scope.context(), V8String(scope.isolate(), expression))
                 .ToLocal(&script)) {
          return {};
        }
        return script->Run(scope.context());
      },
      out);
}

// The value of `expression` as its ToString text, or "error: <text>".
inline std::string EvalText(ScriptVM& vm, std::string_view expression) {
  ScriptVM::Scope scope(vm);
  v8::Local<v8::Value> value;
  if (Error err = Eval(vm, scope, expression, &value)) return "error: " + err.Text();
  return ToUtf8(scope.isolate(), value);
}

// Calls the handler with driver values; the result's text form for simple results.
inline entity::AnyValue Call(ScriptVM& vm, const std::vector<entity::AnyValue>& args,
                             Error* err = nullptr) {
  entity::AnyValue result;
  Error e = vm.CallWithClient(args, &result);
  if (err != nullptr) *err = e;
  return result;
}

}  // namespace tcd::script::testing
