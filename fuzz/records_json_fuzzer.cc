// Any bytes go to the fast reader of parse results. What it takes, the JSON reader must take too,
// giving the same records (the same JSON types and texts in their values).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "internal/service/records/records_json.h"

using tcd::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<tcd::records::ParsedRecord> fast;
  if (!tcd::records::ReadRecordsFast(text, &fast)) return 0;
  std::vector<tcd::records::ParsedRecord> slow;
  Require(tcd::records::DecodeRecordsJson(text, &slow).ok());
  Require(fast.size() == slow.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    Require(fast[i].ID == slow[i].ID && fast[i].Time == slow[i].Time);
    Require(fast[i].Values.size() == slow[i].Values.size());
    auto x = fast[i].Values.begin();
    for (const auto& [key, value] : slow[i].Values) {
      Require(x->first == key && x->second.type() == value.type() &&
              x->second.dump() == value.dump());
      ++x;
    }
  }
  return 0;
}
