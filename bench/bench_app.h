#pragma once
// The App of a benchmark process as far as the device path uses it: points go through the real
// conversion, encoding and queue; everything else is accepted and dropped. Counts the points
// written and the ones that failed.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sdk/driver/app.h"
#include "sdk/driver/output/data_output.h"

namespace tcd::bench {

// A queue that takes every message and drops it.
class DiscardingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::MQCallback>) override {}
  Error Consume(const CallContext&, const std::vector<std::string>&, int, mq::MQHandler) override {
    return {};
  }
  Error Publish(const CallContext&, const std::vector<std::string>&, const std::string&) override {
    return {};
  }
  Error UnSubscription(const CallContext&, const std::vector<std::string>&) override { return {}; }
};

// For parse handlers that name the table of every point: no lookup is ever needed.
class NoTables final : public output::TableDirectory {
 public:
  std::optional<std::string> FindTable(const std::string&) const override { return std::nullopt; }
  size_t CountTables(const std::string&) const override { return 0; }
};

class BenchApp final : public App {
 public:
  using json = nlohmann::json;

  // `tables` must outlive the App.
  BenchApp(mq::MQ* mq, const Config& config, const output::TableDirectory* tables)
      : out_(mq, config, tables) {}

  Error FindDevice(const CallContext&, const std::string&, const std::string&, json*) override {
    return Error::New("not available");
  }
  std::string GetProjectId() const override { return "p1"; }
  void LogDebug(const std::string& t, const std::string& id,
                const nlohmann::ordered_json& m) override {
    out_.LogDebug(t, id, m);
  }
  void LogError(const std::string& t, const std::string& id,
                const nlohmann::ordered_json& m) override {
    out_.LogError(t, id, m);
  }
  void LogInfo(const std::string& t, const std::string& id,
               const nlohmann::ordered_json& m) override {
    out_.LogInfo(t, id, m);
  }
  void LogWarn(const std::string& t, const std::string& id,
               const nlohmann::ordered_json& m) override {
    out_.LogWarn(t, id, m);
  }
  Error RunLog(const CallContext&, const entity::Log&) override { return Error(); }
  [[noreturn]] void Start(std::shared_ptr<Driver>) override { std::abort(); }
  Error UpdateTableData(const CallContext&, const std::string&, const std::string&,
                        const std::map<std::string, json>&) override {
    return Error();
  }
  Error WriteEvent(const CallContext&, const entity::Event&) override { return Error(); }
  Error WritePoints(const CallContext& ctx, const entity::Point& p) override {
    Error err = out_.WritePoints(ctx, p);
    if (err) {
      failures.fetch_add(1, std::memory_order_relaxed);
    } else {
      records.fetch_add(1, std::memory_order_relaxed);
    }
    return err;
  }
  Error WriteWarning(const CallContext& ctx, const entity::Warn& w) override {
    return out_.WriteWarning(ctx, w);
  }
  Error WriteWarningRecovery(const CallContext& ctx, const std::string& t, const std::string& id,
                             const entity::WarnRecovery& w) override {
    return out_.WriteWarningRecovery(ctx, t, id, w);
  }

  std::atomic<int64_t> records{0};
  std::atomic<int64_t> failures{0};

 private:
  output::DataOutput out_;
};

}  // namespace tcd::bench
