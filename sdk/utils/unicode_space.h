#pragma once
// Unicode white space, one table for every reader of outside text. Configuration texts are typed
// into the platform's forms, where stray blanks (also no-break and ideographic spaces pasted from
// documents) are common, so they are trimmed the same way everywhere; the logger quotes a value
// with such a character so that it cannot pass for a separator.

#include <cstdint>
#include <string_view>

namespace tcd {

// Whether the code point is white space: ASCII blanks and controls \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, the line and paragraph separators, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(uint32_t r);

// `s` without leading and trailing Unicode white space. Bytes that are not valid UTF-8 are never
// white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace tcd
