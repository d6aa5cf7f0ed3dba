// driver.keepUnchanged through the real driver process: 20 devices stream numbered records while
// the manager sends new configurations; what a Start leaves unchanged stays connected and loses
// no record, and what it changes is closed and dialled again.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/device/driver_e2e.h"

namespace tcd::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr int kDevices = 20;

// Lines "customID,n": n numbers a device's records from 1 and is also the point's time.
json Table(const std::string& id, const std::vector<std::pair<int, std::string>>& devices,
           const std::string& parse_note = "") {
  json settings = {{"reconnectInterval", 1},
                   {"splitHandler", R"(var lines = createDelimiterSplitFn('\n');
function handler(client, data) { return lines(client, data); })"},
                   {"parseHandler", R"(function handler(client, data) {
  var p = data.toString().split(',');
  return [{id: p[0], time: Number(p[1]), values: {n: Number(p[1])}}];
})" + parse_note},
                   {"connectionHandler", R"(function handler(client, state, ids) {
  if (state) client.send(Buffer.from('HELLO ' + ids.join(',') + '\n'));
})"},
                   {"commandHandler", "function handler() { return Buffer.from('x'); }"}};
  json list = json::array();
  for (const auto& [i, address] : devices) {
    const std::string n = std::to_string(i);
    list.push_back({{"id", "dev-" + n},
                    {"device", {{"settings", {{"customID", "c" + n}, {"address", address}}}}}});
  }
  return {{"id", id},
          {"device", {{"tags", {{{"id", "n"}}}}, {"settings", settings}}},
          {"devices", list}};
}

class KeepUnchangedE2eTest : public DeviceE2eTest {
 protected:
  void TearDown() override {
    StopStreaming();
    DeviceE2eTest::TearDown();
  }

  // Devices 0-9 in table "a", 10-19 in "b", one address each; `moved` puts device `moved` at the
  // address of device `moved + 1`.
  json Tables(int moved = -1) {
    std::vector<std::pair<int, std::string>> a, b;
    for (int i = 0; i < kDevices; ++i) {
      const std::string address = devices_[i == moved ? i + 1 : i]->address();
      (i < kDevices / 2 ? a : b).emplace_back(i, address);
    }
    return json::array({Table("a", a), Table("b", b)});
  }
  json Instance(const json& tables) { return {{"id", "e2e-keep"}, {"tables", tables}}; }

  void SendStart(const json& tables, int n) {
    manager_->service().SetConfig(Instance(tables).dump());
    std::string error;
    ASSERT_TRUE(manager_->service().SendStart(&error)) << error;
    ASSERT_TRUE(manager_->WaitFor("answer start start-" + std::to_string(n) + " {\"code\":200,"));
  }

  // Every device sends its next record every 20 ms.
  void StartStreaming() {
    streaming_ = true;
    streamer_ = std::thread([this] {
      while (streaming_) {
        for (int i = 0; i < kDevices; ++i) {
          const int n = sent_[i] + 1;
          devices_[i]->Send("c" + std::to_string(i) + "," + std::to_string(n) + "\n");
          sent_[i] = n;
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  void StopStreaming() {
    streaming_ = false;
    if (streamer_.joinable()) streamer_.join();
  }

  // The numbers of device i's points on the broker, once its last sent record has arrived.
  std::set<int64_t> Received(int i) {
    const std::string table = i < kDevices / 2 ? "a" : "b";
    const std::string topic = Topic(table, "dev-" + std::to_string(i));
    const int64_t last = sent_[i];
    points_->WaitForPoint(topic,
                          [&](const json& p) { return p.value("time", int64_t{0}) == last; });
    std::set<int64_t> got;
    for (const json& p : points_->PointsOn(topic)) got.insert(p.value("time", int64_t{0}));
    return got;
  }
  // Whether device i's points are 1..last without a gap.
  bool NoneLost(int i) {
    const std::set<int64_t> got = Received(i);
    return static_cast<int64_t>(got.size()) == sent_[i] && *got.begin() == 1 &&
           *got.rbegin() == sent_[i];
  }

  std::array<std::unique_ptr<FakeDevice>, kDevices> devices_;
  std::array<std::atomic<int64_t>, kDevices> sent_{};
  std::atomic<bool> streaming_{false};
  std::thread streamer_;
};

TEST_F(KeepUnchangedE2eTest, AStartKeepsWhatItDoesNotChangeAndRestartsOnlyWhatItChanges) {
  for (auto& d : devices_) {
    d = std::make_unique<FakeDevice>();
    ASSERT_TRUE(d->listening());
  }
  FakeDevice extra;
  driver_env_["DRIVER.KEEPUNCHANGED"] = "true";
  ASSERT_NO_FATAL_FAILURE(StartDriver(Instance(Tables())));
  for (int i = 0; i < kDevices; ++i)
    ASSERT_TRUE(ReceivedTimes(*devices_[i], "HELLO c" + std::to_string(i) + "\n")) << i;
  StartStreaming();
  std::this_thread::sleep_for(milliseconds(300));

  // A new table: all 20 connections stay, and not one record is lost.
  json tables = Tables();
  tables.push_back(Table("c", {{99, extra.address()}}));
  ASSERT_NO_FATAL_FAILURE(SendStart(tables, 2));
  ASSERT_TRUE(ReceivedTimes(extra, "HELLO c99\n"));
  std::this_thread::sleep_for(milliseconds(300));
  StopStreaming();
  for (int i = 0; i < kDevices; ++i) {
    EXPECT_TRUE(NoneLost(i)) << "device " << i;
    EXPECT_EQ(devices_[i]->accepted(), 1) << "device " << i;
  }
  EXPECT_EQ(
      OutputLines("启动驱动: 保留 2 个设备表和 20 个连接, 重新启动 1 个设备表, 新建 1 个连接"), 1);
  EXPECT_EQ(OutputLines("开始停止驱动"), 0);

  // Table "b"'s parse handler changes: its ten connections are dialled again, "a"'s stay.
  StartStreaming();
  tables[1] = Table("b", {}, "\n// changed");
  tables[1]["devices"] = Tables()[1]["devices"];
  ASSERT_NO_FATAL_FAILURE(SendStart(tables, 3));
  for (int i = kDevices / 2; i < kDevices; ++i)
    ASSERT_TRUE(ReceivedTimes(*devices_[i], "HELLO c" + std::to_string(i) + "\n", 2)) << i;

  // Device 3 moves to device 4's address: connection 3 closes, 4 is dialled again, the rest stay.
  json moved = Tables(3);
  tables[0] = moved[0];
  ASSERT_NO_FATAL_FAILURE(SendStart(tables, 4));
  ASSERT_TRUE(ReceivedTimes(*devices_[4], "HELLO c3,c4\n"));
  std::this_thread::sleep_for(milliseconds(300));
  StopStreaming();
  for (int i = 0; i < kDevices; ++i) {
    EXPECT_EQ(devices_[i]->accepted(), i == 4 || i >= kDevices / 2 ? 2 : 1) << "device " << i;
    if (i < kDevices / 2 && i != 3 && i != 4) {
      EXPECT_TRUE(NoneLost(i)) << "device " << i;
    }
  }
  EXPECT_EQ(extra.accepted(), 1);
  EXPECT_EQ(OutputLines("设备表配置未变, 保留运行中的 8 个连接, 关闭 2 个, 新建 1 个"), 1);

  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(), 0);
}

}  // namespace
}  // namespace tcd::testing
