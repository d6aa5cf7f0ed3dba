#pragma once
// Which table a device belongs to, as the latest Start configuration says. The manager link keeps
// this record; point and warning writing only read it, to resolve a table that the caller left
// empty.

#include <cstddef>
#include <optional>
#include <string>

#include "sdk/utils/errors.h"

namespace tcd::output {

class TableDirectory {
 public:
  virtual ~TableDirectory() = default;

  // The table that lists the device (the last one in configuration order); empty when no table
  // lists it.
  virtual std::optional<std::string> FindTable(const std::string& device_id) const = 0;
  // How many tables of the configuration list the device.
  virtual size_t CountTables(const std::string& device_id) const = 0;
};

// Sets `table_id` to the one table that lists the device. Fails when no table lists it or when
// several do, since the record could then be filed under the wrong table. A null directory is a
// driver that has not been configured yet: no table lists anything.
[[nodiscard]] Error ResolveTable(const TableDirectory* directory, const std::string& device_id,
                                 std::string* table_id);

}  // namespace tcd::output
