#pragma once
// TcpClientDriver: the driver behind the SDK's Driver interface. A Start replaces whatever ran
// with one ModelClient per table of the configuration; Run routes a command to its table.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "internal/service/model_client.h"
#include "sdk/driver/config.h"
#include "sdk/driver/driver.h"

namespace tcd {

class TcpClientDriver : public Driver {
 public:
  // `config` gives the project and group for log fields; `apiClient` is handed to the scripts'
  // work-table functions (may be null).
  TcpClientDriver(const Config* config, std::shared_ptr<apiclient::TableDataApi> apiClient);
  ~TcpClientDriver() override;

  Error BatchRun(const CallContext& ctx, App& app, const entity::BatchCommand& command,
                 nlohmann::json* result) override;
  Error Debug(const CallContext& ctx, App& app, const std::string& data,
              nlohmann::json* result) override;
  Error HttpProxy(const CallContext& ctx, App& app, const std::string& type,
                  const HeaderMap& header, const std::string& data,
                  nlohmann::json* result) override;
  Error Run(const CallContext& ctx, App& app, const entity::Command& command,
            nlohmann::json* result) override;
  Error Schema(const CallContext& ctx, App& app, std::string* schema) override;
  Error Start(const CallContext& ctx, App& app, const std::string& config) override;
  Error Stop(const CallContext& ctx, App& app) override;
  Error WriteTag(const CallContext& ctx, App& app, const entity::Command& command,
                 nlohmann::json* result) override;

  // The running tables (for tests and tools).
  std::map<std::string, std::shared_ptr<ModelClient>> models() const;

 private:
  // Stops every table but those in `keep`; the lines "开始停止驱动"/"驱动已停止" come only when
  // something is stopped or closed. Under start_mu_.
  // `retired` are connections of kept tables that a Start closes (ModelClient::Retire).
  using Retired = std::vector<
      std::pair<std::shared_ptr<ModelClient>, std::map<std::string, std::shared_ptr<TcpClient>>>>;
  Error StopLocked(const std::set<std::string>& keep = {}, const Retired& retired = {});
  // With driver.keepUnchanged: the running tables that `instance` defines as they run (the same
  // checked and merged settings, handlers, tags, timers and commands; named once;
  // with devices), by id, with their new merged configuration. Under start_mu_.
  std::map<std::string, model::Model> KeptTables(const model::DriverInstance& instance) const;
  // Makes and starts a table; `opened` gets how many connections it opened.
  Error startModel(App& app, const model::Model& merged, size_t* opened);
  Error RunCommand(const CallContext& ctx, App& app, const entity::Command& command);
  // Counts a finished Run on its table, for the metrics.
  void CountCommand(const std::string& table, bool succeeded);

  const Config* config_;
  std::shared_ptr<apiclient::TableDataApi> apiClient_;
  // Starts and Stops hold start_mu_ from beginning to end, so they never interleave. mu_ guards
  // models_ alone and is held only to look a table up or to put one in or out, so that a Run
  // reaches a running table while a Start builds others.
  std::mutex start_mu_;
  mutable std::shared_mutex mu_;
  // Under mu_: while a Start runs, a Run waits for it unless its table is one the Start keeps
  // (whose connections stay reachable); otherwise it would find the table half replaced.
  bool starting_ = false;
  std::set<std::string> keeping_;
  std::condition_variable_any started_;
  std::map<std::string, std::shared_ptr<ModelClient>> models_;
  // Under start_mu_. Per table: cancels the context its clients were made with (a kept table's must
  // outlive the Start that keeps it).
  std::map<std::string, std::function<void()>> cancels_;
};

}  // namespace tcd
