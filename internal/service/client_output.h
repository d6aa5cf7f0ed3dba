#pragma once
// ClientOutput: everything a table's connections and scripts hand to the platform — points,
// command run logs and driver logs. The service writes through it and nothing else; AppOutput
// routes it to the SDK's App, tools and tests give their own.

#include <nlohmann/json.hpp>
#include <string>

#include "sdk/context/call_context.h"
#include "sdk/driver/entity/log.h"
#include "sdk/driver/entity/point.h"
#include "sdk/utils/errors.h"

namespace tcd {

class App;

class ClientOutput {
 public:
  virtual ~ClientOutput() = default;
  // A record of a device, for the queue.
  [[nodiscard]] virtual Error WritePoints(const CallContext& ctx, const entity::Point& p) = 0;
  // The run log of a command, for the manager.
  [[nodiscard]] virtual Error RunLog(const CallContext& ctx, const entity::Log& l) = 0;
  // Driver logs for the platform's log view (best effort).
  virtual void LogInfo(const std::string& table, const std::string& id,
                       const nlohmann::ordered_json& msg) = 0;
  virtual void LogError(const std::string& table, const std::string& id,
                        const nlohmann::ordered_json& msg) = 0;
};

// The output of a driver run by the SDK. `app` outlives it.
class AppOutput final : public ClientOutput {
 public:
  explicit AppOutput(App& app) : app_(app) {}
  Error WritePoints(const CallContext& ctx, const entity::Point& p) override;
  Error RunLog(const CallContext& ctx, const entity::Log& l) override;
  void LogInfo(const std::string& table, const std::string& id,
               const nlohmann::ordered_json& msg) override;
  void LogError(const std::string& table, const std::string& id,
                const nlohmann::ordered_json& msg) override;

 private:
  App& app_;
};

}  // namespace tcd
