#pragma once
// One record of a parse handler's result ({id, time, values}), as read from the handler's value.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tcd::records {

// A record's values by name, each name once, in byte order of the names: one block for a
// record's values rather than a tree node each.
class ValueList {
 public:
  using Entry = std::pair<std::string, nlohmann::json>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueList() = default;
  explicit ValueList(std::map<std::string, nlohmann::json> map);

  // Adds an entry, to be put in order by Seal.
  void Append(std::string name, nlohmann::json value) {
    entries_.emplace_back(std::move(name), std::move(value));
  }
  // Puts the appended entries in order; false if a name was given twice (the list then holds
  // them all, unusable).
  [[nodiscard]] bool Seal();

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator find(std::string_view name) const;

  bool operator==(const ValueList&) const = default;

 private:
  std::vector<Entry> entries_;
};

struct ParsedRecord {
  std::string ID;
  int64_t Time = 0;
  ValueList Values;

  bool operator==(const ParsedRecord&) const = default;
};

}  // namespace tcd::records
