#pragma once
// DataContext: one named key/value store shared by the scripts of a table's runtimes.

#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/service/script/context/data_value.h"

namespace tcd::script::context {

class DataContext {
 public:
  // Stores `value` under `key`, replacing any earlier entry.
  void Put(const std::string& key, DataValue value);
  bool ContainsKey(const std::string& key) const;
  std::optional<DataValue> Get(const std::string& key) const;
  // Finds and removes the entry in one step.
  std::optional<DataValue> GetAndRemove(const std::string& key);
  void Remove(const std::string& key);
  void Clear();
  size_t Size() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, DataValue> data_;
};

}  // namespace tcd::script::context
