#pragma once
// Hand-written fakes for the seams of the output module: the message queue, the device-to-table
// record and the process logger's output.

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "logger/log_writer.h"
#include "logger/logger.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/output/table_directory.h"
#include "tests/logger/test_support.h"

namespace tcd::output::testing {

struct Published {
  std::vector<std::string> parts;
  std::string payload;
  std::optional<CallContext::Clock::time_point> deadline;
  bool done = false;  // whether the context was already cancelled or expired when publishing
};

class FakeMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::MQCallback>) override {}
  Error Consume(const CallContext&, const std::vector<std::string>&, int, mq::MQHandler) override {
    return Error();
  }
  Error Publish(const CallContext& ctx, const std::vector<std::string>& topic_params,
                const std::string& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    published_.push_back(Published{topic_params, payload, ctx.Deadline(), ctx.Done()});
    return fail_with_;
  }
  Error UnSubscription(const CallContext&, const std::vector<std::string>&) override {
    return Error();
  }

  void FailWith(Error err) { fail_with_ = std::move(err); }
  std::vector<Published> published() {
    std::lock_guard<std::mutex> lock(mu_);
    return published_;
  }

 private:
  std::mutex mu_;
  std::vector<Published> published_;
  Error fail_with_;
};

// Device id to the tables that list it, in configuration order.
class FakeTables final : public TableDirectory {
 public:
  std::map<std::string, std::vector<std::string>> tables;

  std::optional<std::string> FindTable(const std::string& device_id) const override {
    auto it = tables.find(device_id);
    if (it == tables.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  size_t CountTables(const std::string& device_id) const override {
    auto it = tables.find(device_id);
    return it == tables.end() ? 0 : it->second.size();
  }
};

// Installs a JSON process logger at `level` whose records are kept, parsed.
class LogCapture {
 public:
  explicit LogCapture(logger::LogLevel level = 4) : writer_(std::make_shared<Writer>()) {
    logger::LogSettings s;
    s.level = level;
    logger::InitLogger(s, writer_);
  }
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    for (const std::string& r : writer_->Records()) out.push_back(nlohmann::json::parse(r));
    return out;
  }

 private:
  using Writer = logger::testing::CaptureWriter;
  std::shared_ptr<Writer> writer_;
};

using logger::testing::ScopedTimeZone;

// 2024-05-01T00:00:00.123Z
inline const std::chrono::system_clock::time_point kNow{std::chrono::milliseconds(1714521600123)};

}  // namespace tcd::output::testing
