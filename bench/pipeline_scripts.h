#pragma once
// The handler scripts of the pipeline bench, shared with the handler-call bench: a split handler
// in script, the built-in delimiter splitter behind a script handler, and a parse handler that
// makes one record of 10 numbers from a text line "ID,v0,...,v9".

namespace tcd::bench {

inline constexpr const char* kScriptSplit = R"(function handler(client, data) {
  var i = data.indexOf(10);
  if (i < 0) return null;
  return {package: {start: 0, length: i, next: i + 1}};
})";

inline constexpr const char* kBuiltinSplit = R"(var split = createDelimiterSplitFn('\n');
function handler(client, data) { return split(client, data); })";

inline constexpr const char* kParse = R"(function handler(client, data) {
  var p = data.toString().split(',');
  var values = {};
  for (var i = 0; i < 10; i++) values['v' + i] = parseFloat(p[i + 1]);
  return [{id: p[0], time: Date.now(), values: values}];
})";

}  // namespace tcd::bench
