// The driver process with the platform around it: central configuration and the service
// registry in a real etcd, a "core" service of the test's own found through the registry, the
// manager, a device and the MQTT broker. A parse script on a live connection reads and writes
// work-table rows, and what it read reaches the published point.

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/apiclient/fake_platform.h"
#include "tests/apiclient/test_etcd.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/process_fixture.h"
#include "tests/internal/service/fake_device.h"

namespace tcd {
namespace {

using nlohmann::json;
using testing::DriverProcess;
using testing::E2eEnvironment;
using testing::FakeDevice;
using testing::FakePlatform;
using testing::ManagerHost;
using testing::TempDir;
using namespace std::chrono_literals;

// Looks up the device's limit, records the reading, and publishes the reading with the limit and
// the new row's id. A failed call is logged and nothing is published.
constexpr const char* kParse = R"(function handler(client, data) {
  var parts = data.toString().trim().split(',');
  var temp = Number(parts[1]);
  var found = client.queryWorkTable(' limits ', {device: parts[0]});
  if (!found.success) {
    console.log('work table query failed: ' + found.message);
    return [];
  }
  var limit = found.data[0].limit;
  var saved = client.saveWorkTableRow('readings', {device: parts[0], temp: temp, over: temp > limit});
  if (!saved.success) {
    console.log('work table save failed: ' + saved.message);
    return [];
  }
  return [{id: parts[0], time: Date.now(), values: {temp: temp, limit: limit, rowId: saved.data}}];
})";

json InstanceConfig(const std::string& project, const std::string& address) {
  return {{"id", "wt-instance"},
          {"tables",
           {{{"id", "meters"},
             {"project", project},
             {"device",
              {{"tags", {{{"id", "temp"}}, {{"id", "limit"}}, {{"id", "rowId"}}}},
               {"settings",
                {{"address", address},
                 {"reconnectInterval", 1},
                 {"splitHandler",
                  "var lines = createDelimiterSplitFn('\\n');\n"
                  "function handler(client, data) { return lines(client, data); }"},
                 {"parseHandler", kParse},
                 {"connectionHandler", "function handler(client, state) {}"},
                 {"commandHandler", "function handler() { return null; }"},
                 {"timers", json::array()}}}}},
             {"devices",
              {{{"id", "meter-1"},
                {"project", project},
                {"modelId", "meters"},
                {"device", {{"settings", {{"customID", "m1"}}}}}}}}}}}};
}

// Collects the payloads published on one topic.
class Subscriber {
 public:
  Subscriber(const E2eEnvironment& env, const std::string& client_id, const std::string& topic)
      : client_("tcp://" + env.mqtt_host + ":" + env.mqtt_port, client_id, nullptr) {
    client_.set_message_callback([this](mqtt::const_message_ptr msg) {
      std::lock_guard<std::mutex> lk(mu_);
      payloads_.push_back(msg->get_payload_str());
      cv_.notify_all();
    });
    auto options = mqtt::connect_options_builder()
                       .clean_session(true)
                       .mqtt_version(MQTTVERSION_3_1_1)
                       .finalize();
    client_.connect(options)->wait();
    client_.subscribe(topic, 1)->wait();
  }
  ~Subscriber() {
    try {
      client_.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }

  // The first payload, or "" when none came within `limit`.
  std::string First(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, limit, [&] { return !payloads_.empty(); });
    return payloads_.empty() ? "" : payloads_.front();
  }

 private:
  mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
};

class WorkTableE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = E2eEnvironment::FromEnv();
    if (!env_.missing.empty()) GTEST_SKIP() << "needs " << env_.missing;
    run_ = testing::UniqueName();
    central_key_ = "/lumora/config/wt-" + run_ + "/pro.json";
  }
  void TearDown() override {
    if (run_.empty()) return;
    testing::EtcdDeletePrefix("/microservices/core/" + run_);
    testing::EtcdDeletePrefix(central_key_);
  }

  E2eEnvironment env_;
  std::string run_;
  std::string central_key_;
};

TEST_F(WorkTableE2eTest, ParseScriptReadsAndSavesRowsThroughTheCoreFoundInEtcd) {
  const std::string project = "p-" + run_;
  FakePlatform core;
  // One token serves the whole run.
  core.token_expires_at = std::time(nullptr) + 3600;
  api::Response rows;
  rows.set_status(true);
  rows.set_result(R"([{"device": "m1", "limit": 42.5}])");
  core.method_answers["Query"] = rows;
  api::Response inserted;
  inserted.set_status(true);
  inserted.set_result(json{{"InsertedID", "row-" + run_}}.dump());
  core.method_answers["Create"] = inserted;
  // Only this run's instance passes the filter the central configuration sets.
  ASSERT_TRUE(testing::EtcdPut("/microservices/core/" + run_ + "-1",
                               core.RegistryRecord("core", run_ + "-1", {{"run", run_}}).dump()));
  // The file names no access key: the central configuration supplies the API client's settings,
  // and the environment overrides its secret key.
  ASSERT_TRUE(testing::EtcdPut(central_key_, json{{"App",
                                                   {{"API",
                                                     {{"type", "project"},
                                                      {"ak", "ak-" + run_},
                                                      {"sk", "sk-central"},
                                                      {"projectId", "tp-" + run_},
                                                      {"metadata", {{"run", run_}}}}}}}}
                                                 .dump()));

  FakeDevice device;
  ManagerHost manager(InstanceConfig(project, device.address()).dump());
  ASSERT_TRUE(manager.Start());
  Subscriber points(env_, "wt-" + run_, "data/" + project + "/meters/meter-1");
  TempDir dir("tcd-wt");
  testing::WriteDriverSettings(dir.path(), manager.port(), env_,
                               "grpcClient:\n  etcdConfig: " + central_key_ + "\n");
  DriverProcess driver(dir.path(), {"--serviceId", "wt-" + run_, "--project", project},
                       {{"APP.API.SK", "sk-env"}});
  ASSERT_TRUE(driver.started());

  ASSERT_TRUE(manager.WaitFor("answer start start-1 {\"code\":200"))
      << manager.Dump() << driver.Stdout() << driver.Stderr();
  ASSERT_TRUE(device.WaitFor([](const std::string&, int accepted) { return accepted > 0; }))
      << driver.Stdout();
  device.Send("m1,21.5\n");

  std::string payload = points.First(30s);
  ASSERT_FALSE(payload.empty()) << driver.Stdout() << driver.Stderr();
  json point = json::parse(payload);
  EXPECT_EQ(point["id"], "meter-1");
  EXPECT_EQ(point["fields"]["temp"], 21.5);
  EXPECT_EQ(point["fields"]["limit"], 42.5);
  EXPECT_EQ(point["fields"]["rowId"], "row-" + run_);

  // The token was asked for with the central access key, the environment's secret key and the
  // central project; the table calls carry it and the driver's own project.
  auto tokens = core.Calls("GetToken");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].body, "ak-" + run_ + "/sk-env");
  EXPECT_EQ(tokens[0].project, "tp-" + run_);
  auto queries = core.Calls("Query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].table, "limits");
  EXPECT_EQ(json::parse(queries[0].body), json({{"device", "m1"}}));
  EXPECT_EQ(queries[0].project, project);
  EXPECT_EQ(queries[0].authorization, "tok-1");
  auto creates = core.Calls("Create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].table, "readings");
  EXPECT_EQ(json::parse(creates[0].body),
            json({{"device", "m1"}, {"over", false}, {"temp", 21.5}}));
  EXPECT_EQ(creates[0].project, project);
  EXPECT_EQ(creates[0].authorization, "tok-1");

  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(), 0);
  std::string out = driver.Stdout() + driver.Stderr();
  EXPECT_NE(out.find("Ak:ak-" + run_), std::string::npos) << out;
  EXPECT_EQ(out.find("sk-env"), std::string::npos);
  EXPECT_EQ(out.find("sk-central"), std::string::npos);
  EXPECT_NE(out.find("查询数据表数据: 数据表=limits,查询条件=map[device:m1]. 查询结果为 "
                     "[map[device:m1 limit:42.5]]"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tcd
