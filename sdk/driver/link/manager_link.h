#pragma once
// ManagerLink: the driver's one link to the driver manager. A link thread dials the manager, keeps
// the seven request streams open (the manager drives the driver through them), checks the manager's
// health and rebuilds the connection when the check gives up. The same connection carries the
// driver's own calls to the manager (events, command run logs, table records).
//
//   ManagerLink client(&config, &app, driver);
//   client.Start();   // returns at once
//   ...
//   client.Stop();    // ends the link and closes the connection
//
// gRPC stays behind this header.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sdk/context/call_context.h"
#include "sdk/driver/config.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/entity/event.h"
#include "sdk/driver/entity/log.h"
#include "sdk/driver/link/device_tables.h"
#include "sdk/utils/errors.h"
#include "sdk/utils/json/json_reader.h"

namespace tcd {
class App;
}  // namespace tcd

namespace tcd::link {

// Request streams that must be open for the connection to count as healthy.
inline constexpr int32_t kRequiredStreams = 7;

class ManagerLink {
 public:
  // `config` and `app` must outlive the client. `app` is handed to every driver operation.
  ManagerLink(Config* config, App* app, std::shared_ptr<Driver> driver);
  // Stops the link and waits for every thread it started, request threads included.
  ~ManagerLink();
  ManagerLink(const ManagerLink&) = delete;
  ManagerLink& operator=(const ManagerLink&) = delete;

  // Starts the link thread and returns at once. Only the first call does anything.
  void Start();
  // Ends the link thread, the health check and the stream threads, and closes the connection.
  // Requests still being handled finish on their own; their answers can no longer be sent.
  void Stop();

  // Reports a device event. "table", "id" and "eventId" are required.
  [[nodiscard]] Error WriteEvent(const CallContext& ctx, const entity::Event& event);
  // Reports the run log of a command. "serialNo" is required.
  [[nodiscard]] Error RunLog(const CallContext& ctx, const entity::Log& l);
  // Changes fields of a platform table record; on success `result` (when given) receives the
  // updated record.
  [[nodiscard]] Error UpdateTableData(const CallContext& ctx, const std::string& table,
                                      const std::string& id,
                                      const std::map<std::string, nlohmann::json>& data,
                                      nlohmann::json* result);
  // Reads a device record; `table` may be empty.
  [[nodiscard]] Error FindDevice(const CallContext& ctx, const std::string& table,
                                 const std::string& id, nlohmann::json* ret);
  // The same, decoding the record with `read` into the caller's own structure.
  [[nodiscard]] Error FindDevice(const CallContext& ctx, const std::string& table,
                                 const std::string& id,
                                 const std::function<void(ValueReader)>& read);

  // The device-to-table tables of the last Start request, for writes that name no table.
  const DeviceTables& tables() const;
  // Shorthand for tables().ResolveTable.
  [[nodiscard]] Error ResolveTable(const std::string& device_id, std::string* table_id) const;

  // Request streams open right now.
  int32_t StreamCount() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tcd::link
