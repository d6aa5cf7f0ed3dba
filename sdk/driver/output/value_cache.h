#pragma once
// The last saved value of every data point (key "<table>__<device>__<tag>"), which range checks
// compare new values with. Entries are replaced whole and never removed: a device that comes back
// after a restart of the driver keeps its history.

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tcd::output {

class ValueCache {
 public:
  std::optional<double> Load(const std::string& key) const;
  void Store(const std::string& key, double value);

 private:
  // Every point reads and then replaces its entries, so a reader/writer lock would only cost more.
  mutable std::mutex mu_;
  std::unordered_map<std::string, double> values_;
};

}  // namespace tcd::output
