/*
 * Turns parsed records into device points by looking up each record's trimmed id in the registry
 * and picking the values that match the device's tags. Each record gets one outcome, whether or
 * not it gives a point. The outcomes hold raw device pointers obtained from the registry, so keep
 * it alive while they are read.
 */
#include "internal/service/record_points.h"

#include <algorithm>

#include "sdk/utils/format.h"
#include "sdk/utils/unicode_space.h"

namespace tcd {

std::string ShowRecord(const records::ParsedRecord& r) {
  std::string values;
  // Values are dumped as JSON, so strings keep their quotes: a=1 and b="x" show as a:1 b:"x".
  for (const auto& [k, v] : r.Values) values += (values.empty() ? "" : " ") + k + ":" + v.dump();
  return Sprintf("{ID:%s Time:%d Values:map[%s]}", r.ID, r.Time, values);
}

entity::AnyValue FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return entity::AnyValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.
      return entity::AnyValue(j.get<double>());
    case nlohmann::json::value_t::string:
      return entity::AnyValue(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      entity::AnyValue::List list;
      for (const auto& item : j) list.push_back(FromJson(item));
      return entity::AnyValue(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      entity::AnyValue::Map map;
      for (auto it = j.begin(); it != j.end(); ++it) map.emplace(it.key(), FromJson(it.value()));
      return entity::AnyValue(std::move(map));
    }
    // Null lands here and becomes a default-constructed value.
    default:
      return entity::AnyValue();
  }
}

std::vector<entity::Point> RecordsToPoints(const std::string& table, const DeviceMgr& mgr,
                                           const std::vector<records::ParsedRecord>& records,
                                           std::vector<RecordOutcome>* outcomes) {
  std::vector<entity::Point> points;
  outcomes->clear();
  outcomes->reserve(records.size());
  for (const records::ParsedRecord& r : records) {
    // Added before the checks, so that every early continue still leaves outcomes[i] matching
    // records[i].
    RecordOutcome& outcome = outcomes->emplace_back();
    outcome.id = std::string(TrimSpace(r.ID));
    if (outcome.id.empty()) {
      outcome.kind = RecordOutcome::kEmptyId;
      continue;
    }
    const model::Device* device = mgr.GetDevice(outcome.id);
    if (!device) {
      outcome.kind = RecordOutcome::kUnknownDevice;
      continue;
    }
    if (r.Values.empty()) {
      outcome.kind = RecordOutcome::kEmptyValues;
      continue;
    }
    // Set only after the first three checks, so device stays null for those kinds.
    outcome.device = device;
    const auto& tags = device->config.tags;
    entity::Point point;
    point.table = table;
    point.id = device->id;
    point.unix_time = r.Time;
    point.field_types = std::map<std::string, std::string>{};
    point.fields.reserve(std::min(tags.size(), r.Values.size()));
    // Walking the tags rather than the values gives the fields tag order and drops values without
    // a tag: tags t1, t2 with values t2, x give the single field t2.
    for (const auto& tag : tags) {
      auto it = r.Values.find(tag.id);
      if (it == r.Values.end()) continue;
      point.fields.push_back(entity::Field{tag, FromJson(it->second)});
    }
    if (point.fields.empty()) {
      outcome.kind = RecordOutcome::kNoTag;
      continue;
    }
    outcome.kind = RecordOutcome::kPoint;
    points.push_back(std::move(point));
  }
  return points;
}

}  // namespace tcd
