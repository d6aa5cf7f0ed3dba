/*
 * Keeps named values in a map behind a reader-writer lock: lookups share it, changes hold it
 * alone. Get returns a copy of the entry, whose shared pointers keep the value alive after another
 * thread removes it.
 */
#include "internal/service/script/context/data_context.h"

#include <mutex>
#include <utility>

namespace tcd::script::context {

// Replaced and removed values are dropped after the lock is released: dropping one may reach into
// the storing runtime's bookkeeping.

void DataContext::Put(const std::string& key, DataValue value) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  // A new key first gets an empty entry; after the swap the parameter holds the earlier value.
  std::swap(data_[key], value);
  lk.unlock();
}

bool DataContext::ContainsKey(const std::string& key) const {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return data_.count(key) != 0;
}

std::optional<DataValue> DataContext::Get(const std::string& key) const {
  std::shared_lock<std::shared_mutex> lk(lock_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

std::optional<DataValue> DataContext::GetAndRemove(const std::string& key) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  // The node takes the entry out without copying it; a missing key gives an empty node.
  auto node = data_.extract(key);
  lk.unlock();
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void DataContext::Remove(const std::string& key) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  auto node = data_.extract(key);
  lk.unlock();
}

void DataContext::Clear() {
  std::map<std::string, DataValue> old;
  std::unique_lock<std::shared_mutex> lk(lock_);
  // The swap is short however many entries there are.
  old.swap(data_);
  lk.unlock();
}

size_t DataContext::Size() const {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return data_.size();
}

}  // namespace tcd::script::context
