// The real driver process against the manager service in the test process: the seven request
// streams and the health check survive a manager restart, and every request the manager can send
// reaches the driver and comes back with its answer envelope.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/schema.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/process_fixture.h"
#include "tests/internal/service/fake_device.h"

namespace tcd::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The names under which the manager service reports the driver's seven streams.
const char* const kStreams[] = {"schema",   "start", "run",      "writeTag",
                                "batchRun", "debug", "httpProxy"};

const json kNoTables = {{"id", "e2e-link"}, {"tables", json::array()}};

// A table whose one device sits behind `address`. The connection handler greets the device once
// the link is up; the command handler writes one text line that names the table, the device's
// customID, the serial number and the command id.
json LineTable(const std::string& table, const std::string& device, const std::string& custom_id,
               const std::string& address) {
  json settings = {
      {"address", address},
      {"reconnectInterval", 1},
      {"splitHandler", R"(var lines = createDelimiterSplitFn('\n');
function handler(client, data) { return lines(client, data); })"},
      {"parseHandler", "function handler(client, data) { return []; }"},
      {"connectionHandler", R"(function handler(client, state, ids) {
  if (state) client.send(Buffer.from('HELLO ' + ids.join(',') + '\n'));
})"},
      {"commandHandler", R"(function handler(client, serialNo, table, deviceId, command) {
  return Buffer.from('CMD ' + table + ' ' + deviceId + ' ' + serialNo + ' ' + command.id + '\n');
})"}};
  return {{"id", table},
          {"name", table},
          {"device", {{"settings", settings}}},
          {"devices",
           {{{"id", device},
             {"name", device},
             {"device", {{"settings", {{"customID", custom_id}}}}}}}}};
}

// Polls `done`; a guard against hanging, not a timing check.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();
       std::this_thread::sleep_for(20ms)) {
    if (std::chrono::steady_clock::now() > until) return false;
  }
  return true;
}

class LinkE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = E2eEnvironment::FromEnv();
    if (!env_.missing.empty()) GTEST_SKIP() << "needs " << env_.missing;
  }

  void TearDown() override {
    if (driver_ && driver_->Running()) {
      driver_->Signal(SIGTERM);
      driver_->Wait();
    }
    if (HasFailure()) {
      if (driver_) std::cerr << "--- driver output\n" << driver_->Stdout() << driver_->Stderr();
      if (manager_) std::cerr << "--- manager\n" << manager_->Dump();
    }
    driver_.reset();
    if (manager_) manager_->Stop();
  }

  // Starts the manager with `instance` and the driver (with `extra` settings), and waits until
  // the driver has opened its seven streams and answered the first Start.
  void StartDriver(const json& instance, const std::string& extra = "") {
    manager_ = std::make_unique<ManagerHost>(instance.dump());
    ASSERT_TRUE(manager_->Start());
    WriteDriverSettings(dir_.path(), manager_->port(), env_, extra);
    driver_ = std::make_unique<DriverProcess>(
        dir_.path(), std::vector<std::string>{"--project", "e2elink" + std::to_string(getpid())});
    ASSERT_TRUE(driver_->started());
    for (const char* name : kStreams) {
      ASSERT_TRUE(manager_->WaitFor(std::string("stream ") + name + " opened: ")) << name;
    }
    ASSERT_TRUE(manager_->WaitFor("answer start start-1 {\"code\":200,"));
  }

  // The envelope of the answer `id` on `stream`; null when it does not come.
  json Answer(const std::string& stream, const std::string& id) {
    const std::string prefix = "answer " + stream + " " + id + " ";
    if (!manager_->WaitFor(prefix)) return nullptr;
    std::string line = manager_->Find(prefix);
    return json::parse(line.substr(line.find(prefix) + prefix.size()), nullptr, false);
  }

  manager_sim::ManagerService& manager() { return manager_->service(); }

  // The driver's output lines that contain `text`.
  std::vector<std::string> OutputLines(const std::string& text) const {
    std::vector<std::string> lines;
    std::string out = driver_->Stdout();
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(at, end - at);
      if (line.find(text) != std::string::npos) lines.push_back(std::move(line));
    }
    return lines;
  }

  E2eEnvironment env_;
  TempDir dir_{"tcd-e2e-link"};
  std::unique_ptr<ManagerHost> manager_;
  std::unique_ptr<DriverProcess> driver_;
};

TEST_F(LinkE2eTest, StreamsAndHealthChecksComeBackAfterTheManagerRestarts) {
  // Debug level, so that the driver's own stream count at each stream check is visible.
  ASSERT_NO_FATAL_FAILURE(StartDriver(kNoTables, "log:\n  level: 5\n"));
  EXPECT_TRUE(manager_->WaitFor("health check: service=e2e-tcp-client"));
  EXPECT_TRUE(Eventually([&] { return manager().OpenStreams() == 7; }));

  const int port = manager_->port();
  manager_->Stop();
  // Down for a few seconds: long enough for the driver's health check to fail more than once.
  ASSERT_TRUE(driver_->WaitForOutput("健康检查: 健康检查第 2 次错误", 30s));
  ASSERT_TRUE(driver_->Running());
  ASSERT_TRUE(manager_->Start(port));

  for (const char* name : kStreams) {
    EXPECT_TRUE(manager_->WaitFor(std::string("stream ") + name + " opened: ", 2)) << name;
  }
  EXPECT_TRUE(Eventually([&] { return manager().OpenStreams() == 7; })) << manager().OpenStreams();
  // Health checks go on against the new manager, not just once.
  EXPECT_TRUE(Eventually([&] { return manager().HealthChecks() >= 2; }));
  // The driver's own count agrees at its next stream check: every reopened stream is counted
  // once, every ended one was let go.
  const std::string count_line = "健康检查: 找到流数量=";
  const size_t checks = OutputLines(count_line).size();
  ASSERT_TRUE(Eventually([&] { return OutputLines(count_line).size() > checks; }));
  EXPECT_NE(OutputLines(count_line).back().find(count_line + "7\""), std::string::npos)
      << OutputLines(count_line).back();
  // The restarted manager hands out the configuration again, and a Start sent on demand is
  // answered too.
  EXPECT_TRUE(manager_->WaitFor("answer start start-1 {\"code\":200,", 2));
  std::string error;
  ASSERT_TRUE(manager().SendStart(&error)) << error;
  EXPECT_EQ(Answer("start", "start-2"), json::parse(R"({"code":200,"error":"","result":null})"));

  EXPECT_TRUE(driver_->Running());
  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(), 0);
}

TEST_F(LinkE2eTest, RequestsReachTheDriverAndComeBackAnswered) {
  FakeDevice device_a, device_b;
  ASSERT_TRUE(device_a.listening() && device_b.listening());
  json instance = {{"id", "e2e-link"},
                   {"tables",
                    {LineTable("line-a", "dev-a", "a1", device_a.address()),
                     LineTable("line-b", "dev-b", "b1", device_b.address())}}};
  ASSERT_NO_FATAL_FAILURE(StartDriver(instance));
  EXPECT_EQ(Answer("start", "start-1"), json::parse(R"({"code":200,"error":"","result":null})"));
  auto got = [](FakeDevice& device, const std::string& text) {
    return device.WaitFor(
        [&](const std::string& received, int) { return received.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(got(device_a, "HELLO a1\n")) << device_a.received();
  ASSERT_TRUE(got(device_b, "HELLO b1\n")) << device_b.received();

  std::string error;
  ASSERT_TRUE(manager().SendSchema(10s, &error)) << error;
  json schema = Answer("schema", "schema-1");
  EXPECT_EQ(schema["code"], 200);
  EXPECT_EQ(schema["error"], "");
  ASSERT_TRUE(schema["result"].is_string()) << schema;
  EXPECT_EQ(schema["result"].get<std::string>(), model::Schema());

  // A command for the device of the second table reaches that table's address only.
  const std::string poke = R"({"id":"poke","ops":[{"param":"p","value":"1"}]})";
  ASSERT_TRUE(manager().SendRun({"line-b", "dev-b", "sn-1", poke}, 10s, &error)) << error;
  EXPECT_EQ(Answer("run", "run-1"), json::parse(R"({"code":200,"error":"","result":null})"));
  EXPECT_TRUE(got(device_b, "CMD line-b b1 sn-1 poke\n")) << device_b.received();
  EXPECT_EQ(device_a.received().find("CMD"), std::string::npos) << device_a.received();

  // Refusals: each is code 400 with its text (a prefix where a decoder's message follows) and a
  // null result.
  struct Refusal {
    const char* stream;
    const char* id;
    std::function<bool(std::string*)> send;
    std::string error;
    bool prefix_only;
  };
  const std::vector<Refusal> refusals = {
      {"run", "run-2",
       [&](std::string* e) {
         return manager().SendRun({"line-b", "dev-b", "sn-2", "not json"}, 10s, e);
       },
       "解析指令参数失败, ", true},
      {"run", "run-3",
       [&](std::string* e) {
         return manager().SendRun({"line-c", "dev-c", "sn-3", poke}, 10s, e);
       },
       "设备不存在: dev-c", false},
      {"run", "run-4",
       [&](std::string* e) {
         return manager().SendRun({"line-a", "ghost", "sn-4", poke}, 10s, e);
       },
       "未找到设备, 请确保添加设备后重启驱动", false},
      {"writeTag", "writeTag-1",
       [&](std::string* e) {
         return manager().SendWriteTag({"line-a", "dev-a", "sn-5", poke}, 10s, e);
       },
       "不支持数据点写入", false},
      {"batchRun", "batchRun-1",
       [&](std::string* e) {
         return manager().SendBatchRun({"line-a", {"dev-a", "dev-b"}, "sn-6", poke}, 10s, e);
       },
       "不支持批量写入指令", false},
      {"debug", "debug-1", [&](std::string* e) { return manager().SendDebug("ping", 10s, e); },
       "不支持 debug", false},
      {"httpProxy", "httpProxy-1",
       [&](std::string* e) {
         return manager().SendHttpProxy({"status", R"({"Accept":["*/*"]})", "{}"}, 10s, e);
       },
       "不支持 HttpProxy", false},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.stream) + " " + r.id);
    ASSERT_TRUE(r.send(&error)) << error;
    json answer = Answer(r.stream, r.id);
    EXPECT_EQ(answer["code"], 400) << answer;
    EXPECT_TRUE(answer["result"].is_null()) << answer;
    ASSERT_TRUE(answer["error"].is_string()) << answer;
    std::string text = answer["error"];
    if (r.prefix_only) {
      EXPECT_EQ(text.rfind(r.error, 0), 0u) << text;
      EXPECT_GT(text.size(), r.error.size()) << text;
    } else {
      EXPECT_EQ(text, r.error);
    }
  }
  // None of the refused commands got as far as a device.
  EXPECT_EQ(device_a.received().find("CMD"), std::string::npos) << device_a.received();
  EXPECT_EQ(device_b.received().find("sn-2"), std::string::npos) << device_b.received();

  // A configuration without tables stops everything; commands then have nowhere to go.
  manager().SetConfig(kNoTables.dump());
  ASSERT_TRUE(manager().SendStart(&error)) << error;
  EXPECT_EQ(Answer("start", "start-2"), json::parse(R"({"code":200,"error":"","result":null})"));
  ASSERT_TRUE(manager().SendRun({"line-b", "dev-b", "sn-7", poke}, 10s, &error)) << error;
  EXPECT_EQ(Answer("run", "run-5"),
            json({{"code", 400},
                  {"error", "驱动未关联任何设备表, 请确保添加设备后重启驱动"},
                  {"result", nullptr}}));

  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(), 0);
}

}  // namespace
}  // namespace tcd::testing
