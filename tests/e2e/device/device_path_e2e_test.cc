// The device path through the real driver process: frames from a device become points on the
// broker, a Run command becomes bytes for the device, a timer keeps sending its heartbeat, and a
// device that goes away and comes back on the same port is dialled again.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/device/driver_e2e.h"

namespace tcd::testing {
namespace {

using nlohmann::json;

// Lines "customID,volt,power,time"; power comes in watts and is published in kilowatts.
json MeterInstance(const std::string& address) {
  json settings = {
      {"address", address},
      {"bufferSize", 1024},
      {"reconnectInterval", 1},
      {"splitHandler", R"(var lines = createDelimiterSplitFn('\n');
function handler(client, data) { return lines(client, data); })"},
      {"parseHandler", R"(function handler(client, data) {
  if (data.length === 0) return null;
  var p = data.toString().split(',');
  return [{id: p[0], time: Number(p[3]), values: {volt: parseFloat(p[1]), power: Number(p[2])}}];
})"},
      {"connectionHandler", R"(function handler(client, state, ids) {
  console.log('meter link ' + state + ' ' + ids.join(','));
  if (state) client.send(Buffer.from('HELLO ' + ids.join(',') + '\n'));
})"},
      {"commandHandler", R"(function handler(client, serialNo, table, deviceId, command) {
  var op = command.ops[0];
  return Buffer.from('SET ' + table + ' ' + deviceId + ' ' + serialNo + ' ' + op.param + '=' +
                     op.Value + '\n');
})"},
      {"timers",
       {{{"enabled", true},
         {"delay", 0},
         {"interval", 1},
         {"times", 0},
         {"script",
          "function handler(client, ids) { client.send(Buffer.from('PING ' + ids.join(',') + "
          "'\\n')); }"}}}}};
  json tags = {{{"id", "volt"}, {"name", "Voltage"}, {"fixed", 1}},
               {{"id", "power"},
                {"name", "Power"},
                {"tagValue", {{"minRaw", 0}, {"maxRaw", 1000}, {"minValue", 0}, {"maxValue", 1}}},
                {"fixed", 3}}};
  json commands = {{{"id", "limit"}, {"name", "Set a limit"}, {"ops", {{{"param", "volt"}}}}}};
  return {{"id", "e2e-meters"},
          {"tables",
           {{{"id", "meters"},
             {"name", "Meters"},
             {"device", {{"tags", tags}, {"commands", commands}, {"settings", settings}}},
             {"devices",
              {{{"id", "meter-1"},
                {"name", "Meter 1"},
                {"device", {{"settings", {{"customID", "m1"}}}}}}}}}}}};
}

TEST_F(DeviceE2eTest, FramesCommandsHeartbeatsAndAReconnectionAfterTheDeviceRestarts) {
  auto device = std::make_unique<FakeDevice>();
  ASSERT_TRUE(device->listening());
  const int port = device->port();
  ASSERT_NO_FATAL_FAILURE(StartDriver(MeterInstance(device->address())));
  ASSERT_TRUE(ReceivedTimes(*device, "HELLO m1\n"));

  const std::string topic = Topic("meters", "meter-1");
  auto at_time = [](int64_t t) {
    return [t](const json& p) { return p.is_object() && p.value("time", int64_t{0}) == t; };
  };
  device->Send("m1,230.46,1500,1700000000123\n");
  json point = points_->WaitForPoint(topic, at_time(1700000000123));
  ASSERT_FALSE(point.is_null());
  EXPECT_EQ(point, json::parse(R"({"id":"meter-1","cid":"","source":"device",
                                   "fields":{"power":1.5,"volt":230.5},
                                   "time":1700000000123,"fieldTypes":{}})"));

  std::string error;
  ASSERT_TRUE(manager_->service().SendRun(
      {"meters", "meter-1", "sn-1", R"({"id":"limit","ops":[{"param":"volt","value":"242"}]})"},
      std::chrono::seconds(10), &error))
      << error;
  EXPECT_TRUE(manager_->WaitFor("answer run run-1 {\"code\":200,"));
  EXPECT_TRUE(ReceivedTimes(*device, "SET meters m1 sn-1 volt=242\n"));

  // The heartbeat comes again and again on one connection.
  EXPECT_TRUE(ReceivedTimes(*device, "PING m1\n", 3));

  // The device goes away: the driver tells the connection handler, tries, and is refused.
  device.reset();
  ASSERT_TRUE(driver_->WaitForOutput("meter link false m1"));
  ASSERT_TRUE(driver_->WaitForOutput("第 1 次连接服务器失败"));
  device = std::make_unique<FakeDevice>(port);
  ASSERT_TRUE(device->listening());
  ASSERT_TRUE(ReceivedTimes(*device, "HELLO m1\n"));

  device->Send("m1,229.94,800,1700000000999\n");
  point = points_->WaitForPoint(topic, at_time(1700000000999));
  ASSERT_FALSE(point.is_null());
  EXPECT_EQ(point["fields"], json::parse(R"({"power":0.8,"volt":229.9})"));
  EXPECT_TRUE(ReceivedTimes(*device, "PING m1\n"));

  // Each run of the connect task counts its attempts from 1; a refused dial carries its cause.
  EXPECT_EQ(OutputLines("meter link true m1"), 2);
  EXPECT_EQ(OutputLines("meter link false m1"), 1);
  EXPECT_EQ(OutputLines(". 连接已创建"), 2);
  EXPECT_EQ(OutputLines(". 第 1 次连接服务器\""), 2);
  std::string out = driver_->Stdout();
  size_t refused = out.find("第 1 次连接服务器失败");
  ASSERT_NE(refused, std::string::npos);
  std::string refusal = out.substr(refused, out.find('\n', refused) - refused);
  EXPECT_NE(refusal.find("connection refused"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(R"("suggest":"检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放")"),
            std::string::npos)
      << refusal;
  size_t up = out.find("meter link true m1"), down = out.find("meter link false m1");
  EXPECT_LT(up, down);
  EXPECT_LT(down, out.rfind("meter link true m1"));

  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(), 0);
}

}  // namespace
}  // namespace tcd::testing
