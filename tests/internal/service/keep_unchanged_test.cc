// driver.keepUnchanged: a Start keeps the tables whose configuration it does not change, with
// their connections, and restarts the others. Real TCP servers as devices, the driver's real
// script runtimes, a recording App in place of the SDK.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/tcp_client_driver.h"
#include "logger/logger.h"
#include "sdk/driver/entity/command.h"
#include "sdk/driver/metrics/driver_stats.h"
#include "tests/internal/service/fake_app.h"
#include "tests/internal/service/fake_device.h"
#include "tests/internal/service/line_split.h"
#include "tests/internal/service/stop_driver.h"
#include "tests/logger/test_support.h"

namespace tcd {
namespace {

using nlohmann::json;
using testing::FakeApp;
using testing::FakeDevice;

constexpr const char* kSplit = testing::kLineSplit;

// "<customID>,<value>" lines; the runtime counts its calls, which a new runtime starts again.
constexpr const char* kParse = R"(var calls = 0;
function handler(client, data) {
  var p = data.toString().split(',');
  calls++;
  return [{id: p[0], time: calls, values: {t: parseFloat(p[1])}}];
})";

constexpr const char* kConnection = R"(function handler(client, state, ids) {
  if (state) client.send(Buffer.from('hello\n'));
})";

json Table(const std::string& id, const std::string& address, const std::string& custom,
           const char* parse = kParse) {
  return {
      {"id", id},
      {"device",
       {{"tags", {{{"id", "t"}}}},
        {"settings",
         {{"address", address},
          {"reconnectInterval", 1},
          {"parseHandler", parse},
          {"splitHandler", kSplit},
          {"connectionHandler", kConnection},
          {"commandHandler", "function handler() {}"}}}}},
      {"devices", {{{"id", "D-" + custom}, {"device", {{"settings", {{"customID", custom}}}}}}}}};
}

// A table `id` whose devices name their own addresses: {customID, address} pairs.
json TableOf(const std::string& id, const std::vector<std::pair<std::string, std::string>>& devices,
             const char* parse = kParse) {
  json t = Table(id, devices.at(0).second, devices.at(0).first, parse);
  t["devices"] = json::array();
  for (const auto& [custom, address] : devices) {
    t["devices"].push_back(
        {{"id", "D-" + custom},
         {"device", {{"settings", {{"customID", custom}, {"address", address}}}}}});
  }
  return t;
}

std::string Instance(std::vector<json> tables) {
  return json{{"id", "inst"}, {"tables", tables}}.dump();
}

class KeepUnchangedTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.driver.keep_unchanged = true; }
  void TearDown() override { testing::StopDriverAndWait(driver_, app_); }

  static bool Greeted(FakeDevice& device, int times) {
    return device.WaitFor([&](const std::string& r, int accepted) {
      size_t n = 0;
      for (size_t at = r.find("hello\n"); at != std::string::npos; at = r.find("hello\n", at + 1))
        ++n;
      return accepted >= times && n >= static_cast<size_t>(times);
    });
  }
  // The points of device `id`, as "time:value" (under the App's lock).
  std::vector<std::string> PointsOfLocked(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& p : app_.points) {
      if (p.id == id) {
        out.push_back(std::to_string(p.unix_time) + ":" +
                      std::to_string(p.fields[0].value.AsFloat64()));
      }
    }
    return out;
  }
  std::vector<std::string> PointsOf(const std::string& id) {
    return app_.Locked<std::vector<std::string>>([&] { return PointsOfLocked(id); });
  }
  bool WaitPoints(const std::string& id, size_t n) {
    return app_.WaitFor([&] { return PointsOfLocked(id).size() >= n; });
  }

  Config settings_;
  FakeApp app_;
  TcpClientDriver driver_{&settings_, nullptr};
  FakeDevice a_, b_, c_, d_;
};

// Adding a table keeps the others' connections: no redial, no second greeting, the runtime's
// state goes on (its call count), and bytes that arrive around the Start all become points.
TEST_F(KeepUnchangedTest, AddingATableKeepsTheOthersConnectionsAndTheirRecords) {
  ASSERT_FALSE(
      driver_.Start(CallContext(), app_,
                    Instance({Table("t1", a_.address(), "A"), Table("t2", b_.address(), "B")})));
  ASSERT_TRUE(Greeted(a_, 1));
  ASSERT_TRUE(Greeted(b_, 1));
  a_.Send("A,1\n");
  ASSERT_TRUE(WaitPoints("D-A", 1));

  a_.Send("A,2\nA,");  // half a line waits in the receive buffer across the Start
  ASSERT_FALSE(
      driver_.Start(CallContext(), app_,
                    Instance({Table("t1", a_.address(), "A"), Table("t2", b_.address(), "B"),
                              Table("t3", c_.address(), "C")})));
  a_.Send("3\n");
  b_.Send("B,1\n");
  ASSERT_TRUE(Greeted(c_, 1));
  ASSERT_TRUE(WaitPoints("D-A", 3));
  ASSERT_TRUE(WaitPoints("D-B", 1));
  EXPECT_EQ(PointsOf("D-A"), (std::vector<std::string>{"1:1.000000", "2:2.000000", "3:3.000000"}));
  EXPECT_EQ(a_.accepted(), 1);
  EXPECT_EQ(b_.accepted(), 1);
  EXPECT_EQ(app_.Locked<size_t>([&] { return app_.points.size(); }), 4u);
}

// A table whose parse handler changed is restarted, the other kept; with the setting off, every
// Start restarts every table.
TEST_F(KeepUnchangedTest, AChangedTableIsRestartedAndWithoutTheSettingAllAre) {
  ASSERT_FALSE(
      driver_.Start(CallContext(), app_,
                    Instance({Table("t1", a_.address(), "A"), Table("t2", b_.address(), "B")})));
  ASSERT_TRUE(Greeted(a_, 1));
  ASSERT_TRUE(Greeted(b_, 1));
  const std::string changed = std::string(kParse) + "\n// changed\n";
  ASSERT_FALSE(driver_.Start(
      CallContext(), app_,
      Instance({Table("t1", a_.address(), "A", changed.c_str()), Table("t2", b_.address(), "B")})));
  ASSERT_TRUE(Greeted(a_, 2));
  EXPECT_EQ(b_.accepted(), 1);

  settings_.driver.keep_unchanged = false;
  ASSERT_FALSE(driver_.Start(
      CallContext(), app_,
      Instance({Table("t1", a_.address(), "A", changed.c_str()), Table("t2", b_.address(), "B")})));
  ASSERT_TRUE(Greeted(a_, 3));
  ASSERT_TRUE(Greeted(b_, 2));
}

// A removed table is stopped, the rest kept; a connection closed by its script is not kept: the
// Start opens it again, as without the setting.
TEST_F(KeepUnchangedTest, RemovedTablesStopAndAClosedConnectionIsStartedAgain) {
  constexpr const char* kClosing = R"(function handler(client, data) {
  if (data.toString() === 'bye') { client.close(); return []; }
  return [{id: 'B', time: 1, values: {t: 1}}];
})";
  ASSERT_FALSE(driver_.Start(
      CallContext(), app_,
      Instance({Table("t1", a_.address(), "A"), Table("t2", b_.address(), "B", kClosing),
                Table("t3", c_.address(), "C")})));
  ASSERT_TRUE(Greeted(a_, 1));
  ASSERT_TRUE(Greeted(b_, 1));
  ASSERT_TRUE(Greeted(c_, 1));
  b_.Send("bye\n");
  auto closed = [&] {
    auto clients = driver_.models()["t2"]->clients();
    return !clients.empty() && !clients.begin()->second->stats()->up();
  };
  for (int i = 0; i < 400 && !closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(closed());
  ASSERT_FALSE(driver_.Start(
      CallContext(), app_,
      Instance({Table("t1", a_.address(), "A"), Table("t2", b_.address(), "B", kClosing)})));
  ASSERT_TRUE(Greeted(b_, 2));
  EXPECT_EQ(a_.accepted(), 1);
  EXPECT_EQ(driver_.models().count("t3"), 0u);
}

// Within a kept table, only the connections whose devices changed are closed and opened again:
// moving a device from one address to another restarts those two, a new address is dialled, and
// the rest keep their socket and runtime state. The new registry serves the kept connection.
TEST_F(KeepUnchangedTest, MovingADeviceRestartsOnlyTheTwoConnectionsInvolved) {
  ASSERT_FALSE(driver_.Start(CallContext(), app_,
                             Instance({TableOf("t1", {{"A", a_.address()},
                                                      {"B1", b_.address()},
                                                      {"B2", b_.address()},
                                                      {"C", c_.address()}})})));
  ASSERT_TRUE(Greeted(a_, 1));
  ASSERT_TRUE(Greeted(b_, 1));
  ASSERT_TRUE(Greeted(c_, 1));
  a_.Send("A,1\n");
  ASSERT_TRUE(WaitPoints("D-A", 1));

  ASSERT_FALSE(driver_.Start(CallContext(), app_,
                             Instance({TableOf("t1", {{"A", a_.address()},
                                                      {"B1", b_.address()},
                                                      {"C", c_.address()},
                                                      {"B2", c_.address()},
                                                      {"E", d_.address()}})})));
  ASSERT_TRUE(Greeted(b_, 2));
  ASSERT_TRUE(Greeted(c_, 2));
  ASSERT_TRUE(Greeted(d_, 1));
  a_.Send("A,2\n");
  c_.Send("B2,7\n");
  ASSERT_TRUE(WaitPoints("D-A", 2));
  ASSERT_TRUE(WaitPoints("D-B2", 1));
  EXPECT_EQ(PointsOf("D-A"), (std::vector<std::string>{"1:1.000000", "2:2.000000"}));
  EXPECT_EQ(PointsOf("D-B2"), (std::vector<std::string>{"1:7.000000"}));
  EXPECT_EQ(a_.accepted(), 1);
  EXPECT_EQ(driver_.models()["t1"]->clients().size(), 4u);
  // The pages list each connection once: the kept one, the two reopened ones and the new one.
  EXPECT_EQ(metrics::StatsRegistry::Process().Find("t1")->connections().size(), 4u);
}

// A Run to a kept table is answered while the Start that keeps it is still building another
// table (here one whose handler takes two seconds to load).
TEST_F(KeepUnchangedTest, ARunReachesAKeptTableWithoutWaitingForTheStart) {
  json t1 = Table("t1", a_.address(), "A");
  t1["device"]["settings"]["commandHandler"] =
      "function handler(client, serial) { return Buffer.from('cmd:' + serial + '\\n'); }";
  ASSERT_FALSE(driver_.Start(CallContext(), app_, Instance({t1})));
  ASSERT_TRUE(Greeted(a_, 1));

  const std::string slow =
      std::string("var t0 = Date.now(); while (Date.now() - t0 < 2000) {}\n") + kParse;
  std::atomic<bool> started{false};
  std::thread start([&] {
    EXPECT_FALSE(driver_.Start(CallContext(), app_,
                               Instance({t1, Table("t2", b_.address(), "B", slow.c_str())})));
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  entity::Command run;
  run.table = "t1";
  run.id = "D-A";
  run.serial_no = "s1";
  run.command = json{{"id", "go"}, {"ops", {{{"value", "1"}}}}}.dump();
  nlohmann::json result;
  EXPECT_FALSE(driver_.Run(CallContext(), app_, run, &result));
  EXPECT_FALSE(started.load());
  start.join();
  EXPECT_TRUE(a_.WaitFor([](const std::string& r, int) { return r.find("cmd:s1\n") != r.npos; }));
  EXPECT_EQ(a_.accepted(), 1);
}

// A Start under a new group id keeps the tables; the kept connection's lines and its scripts'
// lines carry the new group from then on.
TEST_F(KeepUnchangedTest, ANewGroupIdKeepsTheTablesAndShowsInTheirLines) {
  auto writer = std::make_shared<logger::testing::CaptureWriter>();
  logger::LogSettings log_settings;
  log_settings.level = 5;
  logger::InitLogger(log_settings, writer);
  const std::string parse = std::string(kParse) + R"(
var parse = handler;
handler = function(client, data) { logger.Info('parsed ' + data); return parse(client, data); };)";
  const std::string config = Instance({Table("t1", a_.address(), "A", parse.c_str())});
  settings_.group_id.Store("g1");
  ASSERT_FALSE(driver_.Start(CallContext(), app_, config));
  ASSERT_TRUE(Greeted(a_, 1));
  a_.Send("A,1\n");
  ASSERT_TRUE(WaitPoints("D-A", 1));

  settings_.group_id.Store("g2");
  ASSERT_FALSE(driver_.Start(CallContext(), app_, config));
  a_.Send("A,2\n");
  ASSERT_TRUE(WaitPoints("D-A", 2));
  EXPECT_EQ(a_.accepted(), 1);
  auto line = [&](const std::string& text) {
    for (const std::string& r : writer->Records()) {
      if (r.find(text) != std::string::npos) return r;
    }
    return std::string();
  };
  EXPECT_NE(line("parsed A,1").find("\"group\":\"g1\""), std::string::npos) << line("parsed A,1");
  EXPECT_NE(line("parsed A,2").find("\"group\":\"g2\""), std::string::npos) << line("parsed A,2");
  const std::string received = line("接收到数据, [65 44 50 10]");
  EXPECT_NE(received.find("\"group\":\"g2\""), std::string::npos) << received;
  logger::InitLogger(logger::LogSettings{});
}

}  // namespace
}  // namespace tcd
