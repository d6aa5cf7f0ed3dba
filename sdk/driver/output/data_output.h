#pragma once
// DataOutput: the message-queue side of the application object. It turns points, warnings,
// warning recoveries and driver logs into JSON messages and publishes them, and keeps the last
// saved value of every data point for the range checks that compare with it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "sdk/conn/mq/mq.h"
#include "sdk/context/call_context.h"
#include "sdk/driver/config.h"
#include "sdk/driver/entity/point.h"
#include "sdk/driver/entity/warn.h"
#include "sdk/driver/output/table_directory.h"
#include "sdk/driver/output/value_cache.h"
#include "sdk/utils/errors.h"

namespace tcd::output {

class DataOutput {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `mq`, `config` and `tables` are not owned and must outlive this object. `tables` may be null
  // while no configuration has arrived; `now` stamps points without a time, warnings and logs
  // (the system clock when empty).
  DataOutput(mq::MQ* mq, const Config& config, const TableDirectory* tables, WallClock now = {});

  DataOutput(const DataOutput&) = delete;
  DataOutput& operator=(const DataOutput&) = delete;

  // Converts every field of `p` and publishes the point on data/<project>/<table>/<device>.
  // Fields that cannot be converted are logged and left out; the call fails only when the point
  // itself is unusable, nothing is left to publish, or the queue fails.
  [[nodiscard]] Error WritePoints(const CallContext& ctx, const entity::Point& p);

  // Publishes on warningStorage/<project>/<table>/<device>.
  [[nodiscard]] Error WriteWarning(const CallContext& ctx, const entity::Warn& w);
  // Publishes on warningUpdate/<project>/<table>/<device>.
  [[nodiscard]] Error WriteWarningRecovery(const CallContext& ctx, const std::string& table_id,
                                           const std::string& data_id,
                                           const entity::WarnRecovery& w);

  // Driver logs for the platform's log view, on logs/<project>/<level>/<table>/<device>. They are
  // best effort: a message that cannot be encoded or published is dropped and counted. With the
  // MQTT offline buffer on, an entry that finds the send queue full is dropped at once instead of
  // waiting for room.
  void LogDebug(const std::string& table_id, const std::string& id,
                const nlohmann::ordered_json& msg);
  void LogInfo(const std::string& table_id, const std::string& id,
               const nlohmann::ordered_json& msg);
  void LogWarn(const std::string& table_id, const std::string& id,
               const nlohmann::ordered_json& msg);
  void LogError(const std::string& table_id, const std::string& id,
                const nlohmann::ordered_json& msg);
  // The same on logs/<topic>.
  void Log(const std::string& topic, const nlohmann::ordered_json& msg);

  const ValueCache& value_cache() const { return cache_; }
  // Driver-log entries dropped since the start.
  int64_t logs_dropped() const { return logs_dropped_.load(std::memory_order_relaxed); }

 private:
  void PublishLog(std::vector<std::string> topic, const nlohmann::ordered_json& msg);

  mq::MQ* mq_;
  const Config& config_;
  const TableDirectory* tables_;
  WallClock now_;
  ValueCache cache_;
  std::atomic<int64_t> logs_dropped_{0};
};

}  // namespace tcd::output
