#pragma once
// Encoding of one record into one line: JSON, key=value text, or the plain line of the default
// logger that is in place before the process logger is configured. The layout is read by the
// platform's log collectors, so keys, their order and the time forms are fixed.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "logger/field.h"
#include "logger/level.h"

namespace tcd::logger {

enum class RecordFormat {
  kJson,   // {"time":…,"level":…,"msg":…,fields…}
  kText,   // time=… level=… msg=… key=value…
  kPlain,  // YYYY/MM/DD hh:mm:ss LEVEL message key=value…
};

using TimePoint = std::chrono::system_clock::time_point;

// One whole record, ending with a newline.
std::string EncodeRecord(RecordFormat format, TimePoint time, Level level, std::string_view msg,
                         const std::vector<LogField>& fields);
// The same with the context's fields ahead of the others.
std::string EncodeRecord(RecordFormat format, TimePoint time, Level level, std::string_view msg,
                         const std::vector<LogField>& context_fields,
                         const std::vector<LogField>& fields);

// Local time in RFC 3339 with the fraction's trailing zeros dropped ("Z" for a zero offset).
std::string FormatJsonTime(TimePoint time);
// Local time in RFC 3339 with exactly three fraction digits.
std::string FormatTextTime(TimePoint time);
// Local time as YYYY/MM/DD hh:mm:ss.
std::string FormatPlainTime(TimePoint time);

}  // namespace tcd::logger
