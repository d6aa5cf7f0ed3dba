// Data contexts across the connections of one table, in the real driver process: the command
// handler of one connection keeps a Run's serial number, the parse handler of another connection
// takes it back when its device answers and reports the outcome to the manager.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/device/driver_e2e.h"

namespace tcd::testing {
namespace {

using nlohmann::json;

// Door locks: the command goes to lock a ("OPEN <serialNo>"), the answer comes from lock b, a
// controller on another address ("ACK <serialNo>").
json LockInstance(const std::string& address_a, const std::string& address_b) {
  json settings = {
      {"address", address_a},
      {"reconnectInterval", 1},
      {"splitHandler", R"(var lines = createDelimiterSplitFn('\n');
function handler(client, data) { return lines(client, data); })"},
      {"parseHandler", R"(function handler(client, data) {
  var p = data.toString().split(' ');
  if (p[0] !== 'ACK') return null;
  var pending = client.getContext('pending');
  var taken = pending.getAndRemove(p[1]);
  var report = client.reportCommand(p[1], 'locks', 'a', 'Success', taken);
  var again = pending.getAndRemove(p[1]);
  return [{id: 'b', time: Date.now(),
           values: {taken: String(taken), again: typeof again,
                    report: report === undefined ? 'ok' : String(report)}}];
})"},
      {"connectionHandler", R"(function handler(client, state, ids) {
  if (state) client.send(Buffer.from('HELLO ' + ids.join(',') + '\n'));
})"},
      {"commandHandler", R"(function handler(client, serialNo, table, deviceId, command) {
  client.getContext('pending').put(serialNo, 'opened ' + deviceId + ' ' + command.ops[0].Value);
  return Buffer.from('OPEN ' + serialNo + '\n');
})"},
      {"timers", json::array()}};
  json tags = {{{"id", "taken"}}, {{"id", "again"}}, {{"id", "report"}}};
  json commands = {{{"id", "open"}, {"name", "Open"}, {"ops", {{{"param", "door"}}}}}};
  json devices = {
      {{"id", "lock-a"}, {"name", "Lock A"}, {"device", {{"settings", {{"customID", "a"}}}}}},
      {{"id", "lock-b"},
       {"name", "Lock B"},
       {"device", {{"settings", {{"customID", "b"}, {"address", address_b}}}}}}};
  return {{"id", "e2e-locks"},
          {"tables",
           {{{"id", "locks"},
             {"name", "Locks"},
             {"device", {{"tags", tags}, {"commands", commands}, {"settings", settings}}},
             {"devices", devices}}}}};
}

TEST_F(DeviceE2eTest, AValueKeptByOneConnectionIsTakenOnceByAnotherAndReported) {
  FakeDevice lock_a, lock_b;
  ASSERT_NO_FATAL_FAILURE(StartDriver(LockInstance(lock_a.address(), lock_b.address())));
  ASSERT_TRUE(ReceivedTimes(lock_a, "HELLO a\n"));
  ASSERT_TRUE(ReceivedTimes(lock_b, "HELLO b\n"));

  std::string error;
  ASSERT_TRUE(manager_->service().SendRun(
      {"locks", "lock-a", "sn-42", R"({"id":"open","ops":[{"param":"door","value":"front"}]})"},
      std::chrono::seconds(10), &error))
      << error;
  ASSERT_TRUE(manager_->WaitFor("answer run run-1 {\"code\":200,"));
  ASSERT_TRUE(ReceivedTimes(lock_a, "OPEN sn-42\n"));
  EXPECT_EQ(lock_b.received(), "HELLO b\n");

  lock_b.Send("ACK sn-42\n");
  ASSERT_TRUE(manager_->WaitFor("command log "));
  std::string line = manager_->Find("command log ");
  json log = json::parse(line.substr(line.find('{')), nullptr, false);
  ASSERT_TRUE(log.is_object()) << line;
  EXPECT_EQ(log["serialNo"], "sn-42");
  EXPECT_EQ(log["status"], "Success");
  EXPECT_EQ(log["desc"], "opened a front");
  EXPECT_TRUE(log["time"].is_number_integer() && log["time"].get<int64_t>() > 0) << line;

  json point = points_->WaitForPoint(Topic("locks", "lock-b"), [](const json&) { return true; });
  ASSERT_FALSE(point.is_null());
  EXPECT_EQ(point["fields"],
            json::parse(R"({"again":"undefined","report":"ok","taken":"opened a front"})"));

  // A successful Run writes no run-log entry of its own: the one entry is the script's report.
  EXPECT_EQ(manager_->Count("command log "), 1);
  // Both connections opened the context; it was created once for the table.
  EXPECT_EQ(OutputLines("创建上下文, contextId = pending, 共有 1 个上下文对象\r"), 1);
  EXPECT_EQ(OutputLines("创建上下文"), 1);

  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(), 0);
}

}  // namespace
}  // namespace tcd::testing
