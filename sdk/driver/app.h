#pragma once
// App: what a driver may call on the SDK, and NewApp, which builds the process's one application
// object from the settings.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sdk/driver/config.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/entity/event.h"
#include "sdk/driver/entity/log.h"
#include "sdk/driver/entity/point.h"
#include "sdk/driver/entity/warn.h"

namespace tcd {

// What a driver may call on the SDK. Operations that take a CallContext return an error, empty on
// success.
class App {
 public:
  virtual ~App() = default;

  // Reads a device record from the manager; `table` may be empty.
  [[nodiscard]] virtual Error FindDevice(const CallContext& ctx, const std::string& table,
                                         const std::string& id, nlohmann::json* ret) = 0;
  // The project setting.
  virtual std::string GetProjectId() const = 0;
  // Driver logs for the platform's log view (best effort).
  virtual void LogDebug(const std::string& table, const std::string& id,
                        const nlohmann::ordered_json& msg) = 0;
  virtual void LogError(const std::string& table, const std::string& id,
                        const nlohmann::ordered_json& msg) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id,
                       const nlohmann::ordered_json& msg) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id,
                       const nlohmann::ordered_json& msg) = 0;
  // The run log of a command, for the manager.
  [[nodiscard]] virtual Error RunLog(const CallContext& ctx, const entity::Log& l) = 0;
  // Runs the process until SIGINT or SIGTERM, then stops the driver and everything the
  // application started, and ends the process with status 0.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
  [[nodiscard]] virtual Error UpdateTableData(
      const CallContext& ctx, const std::string& table, const std::string& id,
      const std::map<std::string, nlohmann::json>& custom) = 0;
  [[nodiscard]] virtual Error WriteEvent(const CallContext& ctx, const entity::Event& event) = 0;
  [[nodiscard]] virtual Error WritePoints(const CallContext& ctx, const entity::Point& p) = 0;
  [[nodiscard]] virtual Error WriteWarning(const CallContext& ctx, const entity::Warn& w) = 0;
  [[nodiscard]] virtual Error WriteWarningRecovery(const CallContext& ctx,
                                                   const std::string& table_id,
                                                   const std::string& data_id,
                                                   const entity::WarnRecovery& w) = 0;
};

// A start-up failure that ends the process: the line for standard error and the exit status.
struct StartupFailure {
  std::string message;
  int status;
};

class AppImpl;

// Checks the settings, fills the log identity, builds the process logger and starts the optional
// profiling server. `config` lives as long as the process.
std::unique_ptr<AppImpl> NewApp(Config* config, std::optional<StartupFailure>* failure);

// Blocks SIGINT and SIGTERM in the calling thread so that every thread started afterwards
// inherits the mask and App::Start can wait for them. Call first thing in main.
void BlockStopSignals();

// The name of a stop signal as the stop log line prints it ("interrupt", "terminated").
std::string SignalName(int sig);

}  // namespace tcd
