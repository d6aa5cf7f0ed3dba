#pragma once
// Configuration texts are typed into the platform's forms, where stray blanks (also no-break and
// ideographic spaces pasted from documents) are common; they are trimmed the same way everywhere.

#include <string_view>

namespace tcd::model {

// `s` without leading and trailing Unicode white space (ASCII blanks and controls \t \n \v \f \r,
// U+0085, U+00A0, and the space, line and paragraph separators). Bytes that are not valid UTF-8
// are never white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace tcd::model
