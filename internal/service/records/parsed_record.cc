/*
 * Keeps a record's values in a sorted vector, so that find can search by halves; a list filled
 * with Append needs Seal first.
 */
#include "internal/service/records/parsed_record.h"

#include <algorithm>

namespace tcd::records {

ValueList::ValueList(std::map<std::string, nlohmann::json> map) {
  entries_.reserve(map.size());
  // The map is already ordered with unique names, so no Seal is needed.
  for (auto& [name, value] : map) entries_.emplace_back(name, std::move(value));
}

bool ValueList::Seal() {
  // Handlers usually give their values in order already.
  auto by_name = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  if (!std::is_sorted(entries_.begin(), entries_.end(), by_name)) {
    std::sort(entries_.begin(), entries_.end(), by_name);
  }
  // Sorting puts equal names side by side: a, b, a becomes a, a, b and gives false.
  return std::adjacent_find(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
           return a.first == b.first;
         }) == entries_.end();
}

ValueList::const_iterator ValueList::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.first < n; });
  // lower_bound may stop at a later name: looking for b among a, c lands on c, hence the
  // comparison.
  return it != entries_.end() && it->first == name ? it : entries_.end();
}

}  // namespace tcd::records
