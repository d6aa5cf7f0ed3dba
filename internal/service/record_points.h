#pragma once
// From a parse handler's records to the points of a table's devices: which device a record
// belongs to, which of its values are data points of that device, and what became of the records
// that give no point. A pure function of the records and the registry, so that the connection
// only calls the handler and writes the lines.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/service/device_mgr.h"
#include "internal/service/records/parsed_record.h"
#include "sdk/driver/entity/any_value.h"
#include "sdk/driver/entity/point.h"

namespace tcd {

// The record as the log lines show it: {ID:.. Time:.. Values:map[k:v ...]}.
std::string ShowRecord(const records::ParsedRecord& r);

// A JSON value as a driver value: numbers become 64-bit floats, as the handlers' results are
// taken from script numbers.
entity::AnyValue FromJson(const nlohmann::json& j);

// What became of one record.
struct RecordOutcome {
  enum Kind {
    kPoint,          // a point of `device`
    kEmptyId,        // no id once trimmed
    kUnknownDevice,  // no device with that custom id
    kEmptyValues,    // no values
    kNoTag,          // none of the values is a data point of the device
  };
  Kind kind = kPoint;
  // The trimmed custom id.
  std::string id;
  // The device, for kPoint and kNoTag.
  const model::Device* device = nullptr;
};

// The points of `records`, in their order: the trimmed id names the device by its custom id, and
// the values that are data points of the device become its fields in the order of its tags.
// outcomes[i] tells what became of records[i].
std::vector<entity::Point> RecordsToPoints(const std::string& table, const DeviceMgr& mgr,
                                           const std::vector<records::ParsedRecord>& records,
                                           std::vector<RecordOutcome>* outcomes);

}  // namespace tcd
