#pragma once
// Driver: the operations that the SDK calls on a driver. Each receives the App so the driver can
// report back. "Value" results are JSON values, encoded into the answer sent to the manager.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/context/call_context.h"
#include "sdk/utils/errors.h"

namespace tcd {

class App;
namespace entity {
struct Command;
struct BatchCommand;
}  // namespace entity

using HeaderMap = std::map<std::string, std::vector<std::string>>;

class Driver {
 public:
  virtual ~Driver() = default;

  virtual Error BatchRun(const CallContext& ctx, App& app, const entity::BatchCommand& command,
                         nlohmann::json* result) = 0;
  virtual Error Debug(const CallContext& ctx, App& app, const std::string& data,
                      nlohmann::json* result) = 0;
  virtual Error HttpProxy(const CallContext& ctx, App& app, const std::string& type,
                          const HeaderMap& header, const std::string& data,
                          nlohmann::json* result) = 0;
  virtual Error Run(const CallContext& ctx, App& app, const entity::Command& command,
                    nlohmann::json* result) = 0;
  virtual Error Schema(const CallContext& ctx, App& app, std::string* schema) = 0;
  virtual Error Start(const CallContext& ctx, App& app, const std::string& config) = 0;
  virtual Error Stop(const CallContext& ctx, App& app) = 0;
  virtual Error WriteTag(const CallContext& ctx, App& app, const entity::Command& command,
                         nlohmann::json* result) = 0;
};

}  // namespace tcd
