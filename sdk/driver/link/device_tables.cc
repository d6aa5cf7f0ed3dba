/*
 * Builds the device-to-table lookup from a configuration and answers queries on it. Reset fills
 * both maps from the same walk, and the queries read them under a shared lock. Results are copied
 * out, so a later Reset cannot change what a caller holds.
 */
#include "sdk/driver/link/device_tables.h"

#include <mutex>

namespace tcd::link {

void DeviceTables::Reset(const Instance& instance) {
  std::unordered_map<std::string, std::string> last;
  std::unordered_map<std::string, std::set<std::string>> all;
  for (const InstanceTable& table : instance.tables) {
    for (const InstanceDevice& device : table.devices) {
      all[device.id].insert(table.id);
      // Overwrites on purpose: a device listed by T1 and then T2 ends at T2 here, with {T1, T2} in
      // its set.
      last[device.id] = table.id;
    }
  }
  // Swapped in whole, so a reader sees the old entry, the new one or none, never a mix.
  std::unique_lock lock(mu_);
  // The old maps land in the locals, which outlive the lock, so they are freed without holding up
  // readers.
  cache_config_.swap(last);
  cache_config_num_.swap(all);
}

Error DeviceTables::ResolveTable(const std::string& device_id, std::string* table_id) const {
  std::shared_lock lock(mu_);
  auto found = cache_config_.find(device_id);
  if (found == cache_config_.end()) return Error::New("传入表id为空且未在配置中找到");
  auto tables = cache_config_num_.find(device_id);
  // A table that lists the device twice counts once, because the set drops duplicates.
  if (tables != cache_config_num_.end() && tables->second.size() > 1) {
    return Error::New("传入表id为空且在配置中找到多个表id");
  }
  *table_id = found->second;
  return Error();
}

std::optional<std::string> DeviceTables::TableOf(const std::string& device_id) const {
  std::shared_lock lock(mu_);
  auto found = cache_config_.find(device_id);
  if (found == cache_config_.end()) return std::nullopt;
  return found->second;
}

std::set<std::string> DeviceTables::TablesOf(const std::string& device_id) const {
  std::shared_lock lock(mu_);
  auto found = cache_config_num_.find(device_id);
  if (found == cache_config_num_.end()) return {};
  return found->second;
}

}  // namespace tcd::link
