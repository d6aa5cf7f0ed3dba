#pragma once
// A parse handler's result reaches the driver as the JSON text the script engine writes for it;
// these read that text into records.
//
// DecodeRecordsJson is the reader with the JSON rules and error texts of the driver: keys matched
// without regard to case, integer checks, strings that are not UTF-8 read as U+FFFD. The usual
// result (a list of records whose id is a plain string, whose time is an integer and whose values
// are numbers, plain strings, booleans or null) is read much faster by ReadRecordsFast, which
// either gives exactly the records DecodeRecordsJson gives for the text or declines.

#include <string_view>
#include <vector>

#include "internal/service/records/parsed_record.h"
#include "sdk/utils/errors.h"

namespace tcd::records {

[[nodiscard]] Error DecodeRecordsJson(std::string_view text, std::vector<ParsedRecord>* out);

// True with the records when `text` is such a usual result; false (leaving `out` unspecified)
// for anything else, which DecodeRecordsJson then reads or refuses.
bool ReadRecordsFast(std::string_view text, std::vector<ParsedRecord>* out);

}  // namespace tcd::records
