/*
 * Loads and stores one number per key under a single mutex, returning copies so that no reference
 * into the map escapes the lock.
 */
#include "sdk/driver/output/value_cache.h"

#include <mutex>

namespace tcd::output {

std::optional<double> ValueCache::Load(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Store(const std::string& key, double value) {
  std::lock_guard lock(mu_);
  values_[key] = value;
}

}  // namespace tcd::output
