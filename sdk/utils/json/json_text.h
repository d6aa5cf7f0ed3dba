#pragma once
// The text forms of JSON output shared by every writer in the program (documents, log records):
// string escaping, number spelling and base64 for byte arrays.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sdk/utils/errors.h"

namespace tcd {

// Length of the well-formed UTF-8 sequence that starts at p[0] (n > 0 bytes available), or 0 when
// none starts there. Overlong forms, surrogates and code points above U+10FFFF are not well formed.
// A bad sequence is refused at its first byte only, so callers replace one byte at a time and
// resynchronise on the next, as Go's decoders do.
size_t Utf8SequenceLength(const unsigned char* p, size_t n);

// Appends `s` as a quoted JSON string. `"` and `\` are escaped, \n \r \t use their short forms,
// other control characters and <, >, & are written as \u00XX (lower-case hex), U+2028 and U+2029
// as \u2028 and \u2029, and each byte that is not part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a finite number in its shortest round-trip form: plain digits for 1e-6 <= |v| < 1e21
// (and for zero, "-0" included), otherwise exponent form such as "1e+21", "1e-7", "1.5e-7".
// NaN and infinities are refused with "json: unsupported value: NaN" (or +Inf, -Inf) and nothing
// is appended.
Error AppendJsonNumber(std::string& out, double v);

// The text that AppendJsonNumber writes; for a value that JSON cannot hold the text is "NaN",
// "+Inf" or "-Inf", which is not JSON: callers that must stay valid JSON use AppendJsonNumber.
std::string FormatJsonNumber(double v);

// Appends standard base64 (RFC 4648 alphabet, with padding).
void AppendBase64(std::string& out, std::span<const uint8_t> bytes);
void AppendBase64(std::string& out, std::string_view bytes);

// Decodes standard base64 with padding; line breaks (\r, \n) are skipped. Fails with
// "illegal base64 data at input byte N".
Error DecodeBase64(std::string_view text, std::string* out);

}  // namespace tcd
