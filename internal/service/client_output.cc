/*
 * Forwards points, command run logs and driver logs one to one to the SDK's App; arguments and
 * returned errors pass through unchanged, with no buffering, retry or locking added here.
 */
#include "internal/service/client_output.h"

#include "sdk/driver/app.h"

namespace tcd {

Error AppOutput::WritePoints(const CallContext& ctx, const entity::Point& p) {
  return app_.WritePoints(ctx, p);
}

Error AppOutput::RunLog(const CallContext& ctx, const entity::Log& l) {
  return app_.RunLog(ctx, l);
}

void AppOutput::LogInfo(const std::string& table, const std::string& id,
                        const nlohmann::ordered_json& msg) {
  app_.LogInfo(table, id, msg);
}

void AppOutput::LogError(const std::string& table, const std::string& id,
                         const nlohmann::ordered_json& msg) {
  app_.LogError(table, id, msg);
}

}  // namespace tcd
