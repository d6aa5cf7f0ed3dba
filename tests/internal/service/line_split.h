#pragma once
// The split handler most device tests frame with: one packet per newline-ended line, the newline
// left out.

namespace tcd::testing {

inline constexpr const char* kLineSplit = R"(function handler(client, data) {
  var i = data.indexOf(10);
  if (i < 0) return null;
  return {package: {start: 0, length: i, next: i + 1}};
})";

}  // namespace tcd::testing
