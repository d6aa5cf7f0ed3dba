#pragma once
// The configuration form that the platform builds for this driver, and the handler scripts that
// the form offers as defaults. Both are fixed for the life of the process.

#include <string>
#include <string_view>

namespace tcd::model {

// Default handler scripts. Each defines the global function `handler` that the runtimes call.
extern const std::string_view kParseScript;
extern const std::string_view kSplitScript;
extern const std::string_view kConnectionScript;
extern const std::string_view kCommandScript;
extern const std::string_view kTimerScript;

// The schema as the platform evaluates it: a script expression, the object wrapped in
// parentheses.
const std::string& Schema();

// The object of Schema() alone, as a JSON document.
const std::string& SchemaJson();

}  // namespace tcd::model
