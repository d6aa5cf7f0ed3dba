#pragma once
// The device-to-table tables of the last Start configuration. Writes that name no table find the
// device's table here; the start stream replaces both tables on every Start request while writer
// threads read them.

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "sdk/driver/link/instance.h"
#include "sdk/utils/errors.h"

namespace tcd::link {

class DeviceTables {
 public:
  // Replaces both tables with the devices of `instance`: each device maps to the last table that
  // lists it, and keeps the set of every table that lists it.
  void Reset(const Instance& instance);

  // The table of `device_id` for a write that names none. Fails when the device is in no table
  // or in more than one.
  [[nodiscard]] Error ResolveTable(const std::string& device_id, std::string* table_id) const;

  // cacheConfig: the last table that lists the device.
  std::optional<std::string> TableOf(const std::string& device_id) const;
  // cacheConfigNum: every table that lists the device.
  std::set<std::string> TablesOf(const std::string& device_id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> cache_config_;
  std::unordered_map<std::string, std::set<std::string>> cache_config_num_;
};

}  // namespace tcd::link
