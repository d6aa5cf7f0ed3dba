#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "sdk/conn/mq/mq.h"
#include "sdk/driver/app.h"
#include "sdk/driver/link/manager_link.h"
#include "sdk/driver/metrics/process_facts.h"
#include "sdk/driver/output/data_output.h"
#include "sdk/driver/output/table_directory.h"
#include "sdk/driver/pprof.h"

namespace tcd {

class AppImpl : public App, public output::TableDirectory {
 public:
  // `mq` is the process's message-queue client with its clean-up action.
  AppImpl(Config* config, std::shared_ptr<mq::MQ> mq, std::function<void()> mq_cleanup);
  ~AppImpl() override;

  Error FindDevice(const CallContext& ctx, const std::string& table, const std::string& id,
                   nlohmann::json* ret) override;
  std::string GetProjectId() const override { return config_->project; }
  void LogDebug(const std::string& table, const std::string& id,
                const nlohmann::ordered_json& msg) override;
  void LogError(const std::string& table, const std::string& id,
                const nlohmann::ordered_json& msg) override;
  void LogInfo(const std::string& table, const std::string& id,
               const nlohmann::ordered_json& msg) override;
  void LogWarn(const std::string& table, const std::string& id,
               const nlohmann::ordered_json& msg) override;
  Error RunLog(const CallContext& ctx, const entity::Log& l) override;
  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override;
  Error UpdateTableData(const CallContext& ctx, const std::string& table, const std::string& id,
                        const std::map<std::string, nlohmann::json>& custom) override;
  Error WriteEvent(const CallContext& ctx, const entity::Event& event) override;
  Error WritePoints(const CallContext& ctx, const entity::Point& p) override;
  Error WriteWarning(const CallContext& ctx, const entity::Warn& w) override;
  Error WriteWarningRecovery(const CallContext& ctx, const std::string& table_id,
                             const std::string& data_id, const entity::WarnRecovery& w) override;

  // Creates and starts the manager link with `driver` (the first part of Start).
  void StartLink(std::shared_ptr<Driver> driver);
  // The stop sequence after a signal, without ending the process (Start ends it after this).
  void StopAll(Driver* driver, int sig);

  // What the status and metrics pages tell about the process now.
  metrics::ProcessFacts Facts();

  Config& config() { return *config_; }
  PprofServer* pprof() { return pprof_.get(); }
  output::DataOutput& output() { return *output_; }

 private:
  friend std::unique_ptr<AppImpl> NewApp(Config*, std::optional<StartupFailure>*);

  // output::TableDirectory, answered from the link's device-to-table tables.
  std::optional<std::string> FindTable(const std::string& device_id) const override;
  size_t CountTables(const std::string& device_id) const override;

  // The link calls back into the application; until it exists those calls fail.
  Error NoLink() const;

  Config* config_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::shared_ptr<mq::MQ> mq_;
  std::function<void()> mq_cleanup_;
  std::unique_ptr<output::DataOutput> output_;
  // Guards link_ against the pages, which read it from the profiling server's threads while
  // Start makes it.
  std::mutex link_mu_;
  std::unique_ptr<link::ManagerLink> link_;
  std::unique_ptr<PprofServer> pprof_;
};

}  // namespace tcd
