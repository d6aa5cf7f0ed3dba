// The device path end to end: a real TCP server as the device, the driver's real script runtimes,
// and a recording App in place of the SDK.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/service/script/script_isolate.h"
#include "internal/service/tcp_client_driver.h"
#include "sdk/driver/entity/command.h"
#include "tests/internal/service/fake_app.h"
#include "tests/internal/service/fake_device.h"
#include "tests/internal/service/line_split.h"
#include "tests/internal/service/stop_driver.h"

namespace tcd {
namespace {

using nlohmann::json;
using testing::FakeApp;
using testing::FakeDevice;

constexpr const char* kSplit = testing::kLineSplit;

// Packets read "id,value" or "id,word,serial". "M1,21.5" gives t = 21.5, while x is returned
// without a matching tag in the configuration. The words are compared exactly, so the split has to
// leave the newline out of the packet. The blanks around the id must be trimmed by the driver for
// M1 to be found.
constexpr const char* kParse = R"(function handler(client, data) {
  var p = data.toString().split(',');
  if (p[1] === 'close') { client.close(); return null; }
  if (p[1] === 'loop') { for (;;) {} }
  if (p[1] === 'report') {
    var err = client.reportCommand(p[2], 't1', p[0], 'Success', 'ok ' + p[2]);
    return null;
  }
  return [{id: ' ' + p[0] + ' ', time: 1700000000000, values: {t: parseFloat(p[1]), x: 2}}];
})";

// Sending the state to the device lets a test see from the far end that the handler ran. For the
// one device configured here the text is "state:true:M1", with the custom id and not the device
// id.
constexpr const char* kConnection = R"(function handler(client, state, ids) {
  client.send(Buffer.from('state:' + state + ':' + ids.join('|') + '\n'));
})";

// The reply spells out each argument, so one string comparison checks them all. It reads ops[0]
// under both Value and value: the command is written with the lower-case name, and the expected
// "AA:undefined" shows that the handler sees only the capitalized one. getDeviceId turns M1 back
// into D1.
constexpr const char* kCommand = R"(function handler(client, serial, table, dev, cmd) {
  if (cmd.id === 'none') return undefined;
  if (cmd.id === 'loop') { for (;;) {} }
  if (cmd.id === 'list') return [1, 2, 3];
  return Buffer.from('cmd:' + serial + ':' + table + ':' + dev + ':' + cmd.ops[0].Value + ':' +
                     cmd.ops[0].value + ':' + client.getDeviceId(dev) + '\n');
})";

// One table t1 with one device, D1, which reports as M1 and has no address of its own, so it uses
// the table's. The tests depend on these ids, on the tags t and u, and on the 64-byte buffer.
json InstanceConfig(const std::string& address, json timers = json::array()) {
  // The braces matter: the JSON library makes an object of a list whose elements are all pairs
  // starting with a string, and an array of any other list. With one pair of braces fewer around
  // each tag, the two tags would collapse into a single object with the key id.
  return json{
      {"id", "inst"},
      {"tables",
       {{{"id", "t1"},
         {"device",
          {{"tags", {{{"id", "t"}}, {{"id", "u"}}}},
           {"settings",
            {{"address", address},
             {"reconnectInterval", 1},
             {"bufferSize", 64},
             {"parseHandler", kParse},
             {"splitHandler", kSplit},
             {"connectionHandler", kConnection},
             {"commandHandler", kCommand},
             {"timers", timers}}}}},
         {"devices", {{{"id", "D1"}, {"device", {{"settings", {{"customID", "M1"}}}}}}}}}}}};
}

// The command names the device by its device id D1, while the handler is given the custom id M1. A
// test that looks for one particular run-log entry passes its own serial to tell it from earlier
// ones.
entity::Command MakeCommand(const std::string& id, const std::string& serial = "s1") {
  entity::Command c;
  c.table = "t1";
  c.id = "D1";
  c.serial_no = serial;
  c.command = json{{"id", id}, {"ops", {{{"value", "AA"}}}}}.dump();
  return c;
}

// CPU time of the whole process.
std::chrono::microseconds ProcessCpu() {
  // RUSAGE_SELF covers all threads of the process, so a script spinning on a driver thread is
  // counted although the test thread sleeps. User and system time are added: 1 s 200000 us and 0 s
  // 50000 us give 1250000 us.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
  return std::chrono::microseconds(us(usage.ru_utime) + us(usage.ru_stime));
}

// Sets the scripts' time limit for the runtimes created while it lives.
class ScriptTimeout {
 public:
  // Copies the current settings and changes the timeout alone, so the other engine settings stay
  // as they were. Create it before Start, since a runtime made earlier keeps the limit it was made
  // with.
  explicit ScriptTimeout(std::chrono::milliseconds timeout)
      : saved_(script::ScriptEngineSettings()) {
    script::EngineSettings settings = saved_;
    settings.timeout = timeout;
    script::ConfigureScriptEngine(settings);
  }
  // Also runs when a failed ASSERT leaves the test early, so the changed limit does not carry over
  // into the next test.
  ~ScriptTimeout() { script::ConfigureScriptEngine(saved_); }

 private:
  script::EngineSettings saved_;
};

// The order of the members matters: driver_ is built with a pointer to settings_ and is handed
// app_ by reference, so both are declared before it and destroyed after it.
class DevicePathTest : public ::testing::Test {
 protected:
  Config settings_;
  FakeApp app_;
  TcpClientDriver driver_{&settings_, nullptr};
  FakeDevice device_;

  // Runs before any member is destroyed, also after a failed ASSERT, so the driver is stopped
  // while the App and the device it talks to still exist.
  void TearDown() override { testing::StopDriverAndWait(driver_, app_); }

  // Searches everything received since the test began and consumes nothing, so a text that came
  // earlier matches at once. To see a repeat, use a different serial or compare the first and last
  // positions.
  bool Received(const std::string& text) {
    return device_.WaitFor(
        [&](const std::string& r, int) { return r.find(text) != std::string::npos; });
  }
};

TEST_F(DevicePathTest, FramesBecomePointsCommandsAreSentAndTheConnectionComesBack) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(driver_.Start(CallContext(), app_, InstanceConfig(device_.address()).dump()));
  // This wait has to come before the first Send: the fake device writes nothing while it has no
  // accepted connection.
  ASSERT_TRUE(Received("state:true:M1\n"));

  // Two packets in one arrival, the second one completed by a later arrival.
  device_.Send("M1,21.5\nM1,2");
  // Completes "M1,2" to "M1,22", hence the 22.0 below. "nobody" belongs to no device and yields no
  // point. Should TCP join the two writes into one arrival, the expected points are the same.
  device_.Send("2\nnobody,1\n");
  ASSERT_TRUE(app_.WaitFor([&] { return app_.points.size() >= 2; }));
  // Copied under the lock, because the driver may append from its own threads while the test
  // reads.
  auto points = app_.Locked<std::vector<entity::Point>>([&] { return app_.points; });
  EXPECT_EQ(points[0].table, "t1");
  EXPECT_EQ(points[0].id, "D1");
  EXPECT_EQ(points[0].unix_time, 1700000000000);
  ASSERT_EQ(points[0].fields.size(), 1u);  // x matches no tag
  EXPECT_EQ(points[0].fields[0].tag.id, "t");
  EXPECT_EQ(points[0].fields[0].value, entity::AnyValue(21.5));
  EXPECT_EQ(points[1].fields[0].value, entity::AnyValue(22.0));

  json result;
  ASSERT_FALSE(driver_.Run(CallContext(), app_, MakeCommand("go"), &result));
  EXPECT_TRUE(Received("cmd:s1:t1:M1:AA:undefined:D1\n"));
  EXPECT_TRUE(app_.WaitFor([&] {
    // The is_object check has to come first, since indexing a JSON text or number by key throws.
    // The reference is not const because a const lookup of a missing key is undefined, while this
    // one adds a null that simply compares unequal.
    for (auto& l : app_.logs)
      if (l.level == "info" && l.msg.is_object() && l.msg["status"] == "Success") return true;
    return false;
  }));
  // A handler that returns nothing sends nothing and succeeds; a list is not a Buffer.
  EXPECT_FALSE(driver_.Run(CallContext(), app_, MakeCommand("none"), &result));
  // The serial s2 marks this run, so the run-log check below cannot be met by the entries of the
  // s1 commands.
  Error err = driver_.Run(CallContext(), app_, MakeCommand("list", "s2"), &result);
  EXPECT_EQ(err.Text(), "指令脚本返回结果不是有效的 Buffer 对象");
  EXPECT_TRUE(app_.WaitFor([&] {
    return !app_.run_logs.empty() && app_.run_logs.back().serial_no == "s2" &&
           app_.run_logs.back().status == "Failure";
  }));

  // The device drops the connection: the driver dials again at once.
  device_.DropClients();
  // The accept count alone would hold before the new connection's handler has run. Different first
  // and last positions mean that the state line came at least twice, so the second connection is
  // ready for the Send below.
  EXPECT_TRUE(device_.WaitFor([](const std::string& r, int accepted) {
    return accepted >= 2 && r.rfind("state:true:M1\n") != r.find("state:true:M1\n");
  }));

  // A report from a script becomes a run-log entry.
  device_.Send("M1,report,s9\n");
  EXPECT_TRUE(app_.WaitFor([&] {
    for (auto& l : app_.run_logs)
      if (l.serial_no == "s9" && l.status == "Success" && l.desc == "ok s9") return true;
    return false;
  }));

  ASSERT_FALSE(driver_.Stop(CallContext(), app_));
  // After Stop no table is left, so Run gives the same answer as before the first Start.
  EXPECT_EQ(driver_.Run(CallContext(), app_, MakeCommand("go"), &result).Text(),
            "驱动未关联任何设备表, 请确保添加设备后重启驱动");
}

TEST_F(DevicePathTest, AClientClosedByItsScriptStaysClosed) {
  ASSERT_FALSE(driver_.Start(CallContext(), app_, InstanceConfig(device_.address()).dump()));
  ASSERT_TRUE(Received("state:true:M1\n"));
  device_.Send("M1,close\n");
  auto models = driver_.models();
  // The sizes are asserted before use: a missing key in models would hand back an empty pointer,
  // and begin() of an empty client map must not be dereferenced.
  ASSERT_EQ(models.size(), 1u);
  auto clients = models["t1"]->clients();
  ASSERT_EQ(clients.size(), 1u);
  auto client = clients.begin()->second;
  // Polls for at most about 5 s (500 times 10 ms), since the close happens on the driver's side
  // some time after Send returns.
  for (int i = 0; i < 500 && client->state() != TcpClient::kStopped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(client->state(), TcpClient::kStopped);
  // Leaves time for a redial to show up as a second accept; checked right after the stop, the
  // count would be 1 in any case.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(device_.accepted(), 1);
  json result;
  // The table is still loaded, so the error is about the connection and not about missing tables.
  EXPECT_EQ(driver_.Run(CallContext(), app_, MakeCommand("go"), &result).Text(),
            "连接未建立或已断开");
}

// The handler hears false once even when it closes the client from its own true call.
TEST_F(DevicePathTest, AConnectionHandlerThatClosesOnTrueHearsFalseOnceAndNoRedialFollows) {
  json config = InstanceConfig(device_.address());
  // This handler reports through the run log instead of sending, because by the false call the
  // connection is gone and the device could not receive the text.
  config["tables"][0]["device"]["settings"]["connectionHandler"] =
      R"(function handler(client, state, ids) {
    client.reportCommand('state-' + state, 't1', ids[0], 'Success', '');
    if (state) client.close();
  })";
  ASSERT_FALSE(driver_.Start(CallContext(), app_, config.dump()));
  ASSERT_TRUE(app_.WaitFor([&] { return app_.run_logs.size() >= 2; }));
  // Two entries are already there; the pause gives a third call or a redial the chance to appear
  // before the exact counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto logs = app_.Locked<std::vector<entity::Log>>([&] { return app_.run_logs; });
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].serial_no, "state-true");
  EXPECT_EQ(logs[1].serial_no, "state-false");
  EXPECT_EQ(device_.accepted(), 1);
}

TEST_F(DevicePathTest, APackageBeyondTheDataOrAFullBufferEndsReceptionAndReconnects) {
  ASSERT_FALSE(driver_.Start(CallContext(), app_, InstanceConfig(device_.address()).dump()));
  ASSERT_TRUE(Received("state:true:M1\n"));
  // 64-byte buffer and no newline: the buffer fills up.
  device_.Send(std::string(100, 'z'));
  EXPECT_TRUE(device_.WaitFor([](const std::string&, int accepted) { return accepted >= 2; }));
}

// Split results read by the exact rules: a drop given as a numeric text or a fraction, a package,
// a package beyond the data; parse results that are not a list of records.
TEST_F(DevicePathTest, SplitAndParseResultsAreReadByTheirRules) {
  json cfg = InstanceConfig(device_.address());
  auto& settings = cfg["tables"][0]["device"]["settings"];
  // The first byte picks the answer, so the bytes sent decide which rule is tested: 'a' and 'b'
  // drop, 'x' claims 100 bytes, and anything else is a package of 4 once that many bytes are
  // there.
  settings["splitHandler"] = R"(function handler(client, data) {
    if (data.length === 0) return null;
    var c = String.fromCharCode(data[0]);
    if (c === 'a') return {drop: '2'};
    if (c === 'b') return {drop: 2.9};
    if (c === 'x') return {package: {start: 0, length: 100, next: 100}};
    if (data.length < 4) return null;
    return {package: {start: 0, length: 4, next: 4}};
  })";
  // Each packet is echoed before its result is returned, so the device sees that a packet was
  // parsed even when its result is then rejected.
  settings["parseHandler"] = R"(function handler(client, data) {
    var s = data.toString();
    client.send(Buffer.from('got:' + s + '\n'));
    if (s === 'OBJ1') return {id: 'M1', time: 1, values: {t: 1}};
    if (s === 'FRAC') return [{id: 'M1', time: 1.5, values: {t: 1}}];
    return [{id: 'M1', time: 2, values: {t: 3}}];
  })";
  ASSERT_FALSE(driver_.Start(CallContext(), app_, cfg.dump()));
  ASSERT_TRUE(Received("state:true:M1\n"));
  // Keeps the sends apart as separate arrivals. After a drop the rest waits for the next arrival,
  // so if TCP joined the three sends, nothing would come to move the data on after "a1".
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  device_.Send("a1PKT1b2PKT2");  // drop "a1", then wait for the next arrival
  pause();
  device_.Send("PKT3");  // PKT1, drop "b2" (2.9 counts as 2), wait
  pause();
  device_.Send("OBJ1FRACPKT4");  // PKT2 PKT3 OBJ1 FRAC PKT4
  ASSERT_TRUE(Received("got:PKT4\n"));
  // One search for the whole sequence checks the order too, and that no packet is lost or repeated
  // in between.
  EXPECT_NE(device_.received().find("got:PKT1\ngot:PKT2\ngot:PKT3\ngot:OBJ1\ngot:FRAC\ngot:PKT4\n"),
            std::string::npos)
      << device_.received();
  // Only the four good packets became points: the object and the fractional time failed alone.
  EXPECT_TRUE(app_.WaitFor([&] { return app_.points.size() >= 4; }));
  // OBJ1 and FRAC stand before PKT4 in the stream, so points made from them would push the count
  // past four.
  EXPECT_EQ(app_.Locked<size_t>([&] { return app_.points.size(); }), 4u);

  device_.Send("x1234");  // a package beyond the data ends reception: the driver dials again
  EXPECT_TRUE(device_.WaitFor([](const std::string&, int accepted) { return accepted >= 2; }));
}

TEST_F(DevicePathTest, TimersRunTheirTimesPerConnection) {
  // Only the first timer may be noticed: it ticks twice and then has used up its times. The second
  // is disabled and the third has interval 0.
  json timers = {{{"enabled", true},
                  {"interval", 1},
                  {"times", 2},
                  {"script",
                   "function handler(client, ids) { client.send(Buffer.from("
                   "'tick:' + ids[0] + '\\n')) }"}},
                 {{"enabled", false}, {"interval", 1}, {"script", "function handler() {}"}},
                 {{"enabled", true}, {"interval", 0}, {"script", "function handler() {}"}}};
  // Out of bounds: each would wrap around and fire without pause; they stay off instead.
  const char* bad = "function handler(client) { client.send(Buffer.from('bad\\n')) }";
  // Taken as seconds and turned into 64-bit nanoseconds, 18446744074 exceeds 2^64 by 290448384 and
  // would come out as about 0.29 s.
  timers.push_back({{"enabled", true}, {"interval", int64_t{18446744074}}, {"script", bad}});
  timers.push_back(
      {{"enabled", true}, {"interval", 1}, {"delay", int64_t{18446744073709}}, {"script", bad}});
  ASSERT_FALSE(
      driver_.Start(CallContext(), app_, InstanceConfig(device_.address(), timers).dump()));
  EXPECT_TRUE(device_.WaitFor(
      [](const std::string& r, int) {
        // Searching again from first + 1 makes the wait hold only at the second tick.
        size_t first = r.find("tick:M1\n");
        return first != std::string::npos && r.find("tick:M1\n", first + 1) != std::string::npos;
      },
      std::chrono::seconds(6)));
  // Waits longer than the gap between ticks, so a third one would be in the received text before
  // the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  std::string r = device_.received();
  size_t ticks = 0;
  for (size_t at = r.find("tick:"); at != std::string::npos; at = r.find("tick:", at + 1)) ++ticks;
  EXPECT_EQ(ticks, 2u);
  EXPECT_EQ(r.find("bad"), std::string::npos);
}

TEST_F(DevicePathTest, StartAndRunFailuresAndRefusedOperations) {
  json result;
  EXPECT_EQ(driver_.Run(CallContext(), app_, MakeCommand("go"), &result).Text(),
            "驱动未关联任何设备表, 请确保添加设备后重启驱动");
  Error err = driver_.Start(CallContext(), app_, "not json");
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the JSON
  // library's own wording open.
  EXPECT_EQ(err.Text().rfind("解析驱动配置失败, ", 0), 0u) << err.Text();
  // An empty table list is a valid configuration, and the failed Start before it does not prevent
  // this one.
  EXPECT_FALSE(driver_.Start(CallContext(), app_, R"({"tables": []})"));
  EXPECT_TRUE(driver_.models().empty());

  // A table whose parse handler is blank is skipped; a table without devices is not started.
  json cfg = InstanceConfig(device_.address());
  // Copies of the good table with one change each, so nothing else can explain why they are
  // missing. The broken one goes first in the list, which shows that skipping it does not keep t1
  // from starting.
  json broken = cfg["tables"][0];
  broken["id"] = "t0";
  broken["device"]["settings"]["parseHandler"] = " ";
  json empty = cfg["tables"][0];
  empty["id"] = "t2";
  empty["devices"] = json::array();
  cfg["tables"] = {broken, cfg["tables"][0], empty};
  ASSERT_FALSE(driver_.Start(CallContext(), app_, cfg.dump()));
  auto models = driver_.models();
  EXPECT_EQ(models.size(), 1u);
  EXPECT_TRUE(models.count("t1"));
  // Since t1 is loaded, the error names the device this time and not the lack of tables.
  entity::Command other = MakeCommand("go");
  other.table = "t2";
  EXPECT_EQ(driver_.Run(CallContext(), app_, other, &result).Text(), "设备不存在: D1");
  // "[1]" is valid JSON but not an object, and it is refused with the same prefix as unreadable
  // text.
  entity::Command bad = MakeCommand("go");
  bad.command = "[1]";
  EXPECT_EQ(driver_.Run(CallContext(), app_, bad, &result).Text().rfind("解析指令参数失败, ", 0),
            0u);

  EXPECT_EQ(driver_.WriteTag(CallContext(), app_, entity::Command{}, &result).Text(),
            "不支持数据点写入");
  EXPECT_EQ(driver_.BatchRun(CallContext(), app_, entity::BatchCommand{}, &result).Text(),
            "不支持批量写入指令");
  EXPECT_EQ(driver_.Debug(CallContext(), app_, "", &result).Text(), "不支持 debug");
  EXPECT_EQ(driver_.HttpProxy(CallContext(), app_, "", {}, "", &result).Text(), "不支持 HttpProxy");
  std::string schema;
  EXPECT_FALSE(driver_.Schema(CallContext(), app_, &schema));
  EXPECT_NE(schema.find("parseHandler"), std::string::npos);
}

TEST_F(DevicePathTest, LoopingHandlersAreStoppedAtTheTimeLimitAndTheConnectionGoesOn) {
  // Has to stand before Start, which creates the runtimes; the 300 ms appear again in the error
  // text expected below.
  ScriptTimeout limit(std::chrono::milliseconds(300));
  ASSERT_FALSE(driver_.Start(CallContext(), app_, InstanceConfig(device_.address()).dump()));
  ASSERT_TRUE(Received("state:true:M1\n"));

  // The looping packet is dropped; the next one of the same arrival becomes a point.
  device_.Send("M1,loop\nM1,5\n");
  ASSERT_TRUE(app_.WaitFor([&] { return !app_.points.empty(); }));
  auto points = app_.Locked<std::vector<entity::Point>>([&] { return app_.points; });
  // Exactly one point: the looping packet gives none, and "M1,5" behind it is still handled.
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].fields[0].value, entity::AnyValue(5.0));

  json result;
  Error err = driver_.Run(CallContext(), app_, MakeCommand("loop"), &result);
  EXPECT_EQ(err.Text(),
            "执行指令脚本失败, 脚本执行超时: 表 't1' 的指令处理脚本执行超过 300ms, 脚本已被中止");
  // The same command handler works again after its previous run was aborted.
  ASSERT_FALSE(driver_.Run(CallContext(), app_, MakeCommand("go", "s2"), &result));
  EXPECT_TRUE(Received("cmd:s2:t1:M1:AA:undefined:D1\n"));
}

TEST_F(DevicePathTest, ANewStartLeavesNoHandlerOfADroppedTableRunning) {
  ScriptTimeout no_limit(std::chrono::milliseconds(0));
  ASSERT_FALSE(driver_.Start(CallContext(), app_, InstanceConfig(device_.address()).dump()));
  ASSERT_TRUE(Received("state:true:M1\n"));
  // Keeps hold of the old clients, because after the second Start the driver's models no longer
  // lead to them.
  auto clients = driver_.models()["t1"]->clients();
  device_.Send("M1,loop\n");
  // Nothing signals that the loop has begun, so the test gives the packet time to reach the
  // handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The table is gone from the new configuration: its looping parse handler ends with it.
  ASSERT_FALSE(
      driver_.Start(CallContext(), app_, json{{"id", "inst"}, {"tables", json::array()}}.dump()));
  for (auto& [address, client] : clients) {
    // The loop has no time limit here, so the scripts can become idle within this second only if
    // the new Start ended it.
    EXPECT_TRUE(
        client->WaitScriptsIdle(std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    EXPECT_TRUE(client->WaitTasks(std::chrono::seconds(10)));
  }
  // Checks the clients' answers against actual CPU use: one handler still spinning would burn
  // close to 500 ms during the sleep, far above the 150 ms allowed.
  const auto cpu0 = ProcessCpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(ProcessCpu() - cpu0, std::chrono::milliseconds(150));
}

}  // namespace
}  // namespace tcd
