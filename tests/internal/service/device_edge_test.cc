// Edge cases of the device path: how split and parse results are read, what the end of a stream
// does, reportCommand, and timers across reconnections. A real TCP server plays the device and
// the driver's real script runtimes run the handlers.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/tcp_client_driver.h"
#include "logger/logger.h"
#include "tests/internal/service/captured_log.h"
#include "tests/internal/service/fake_app.h"
#include "tests/internal/service/fake_device.h"
#include "tests/internal/service/stop_driver.h"

namespace tcd {
namespace {

using nlohmann::json;
using testing::CapturedLog;
using testing::FakeApp;
using testing::FakeDevice;

// Both handlers evaluate what they receive: a test states the handler's result as script text.
// The split handler ignores everything from the first '|' on, so the offered bytes can be longer
// than the text. A parse packet starting with '!' makes every record carry a member that only the
// JSON way of reading records accepts.
constexpr const char* kEvalSplit = R"(function handler(client, data) {
  var s = data.toString();
  var i = s.indexOf('|');
  return eval(i < 0 ? s : s.slice(0, i));
})";

// Strips the '!' before eval, so both forms of a packet yield the same result apart from pad. pad
// goes only on elements that are objects; the x test is there because typeof null is 'object' too.
// A result that is not an array passes through unchanged.
constexpr const char* kEvalParse = R"(function handler(client, data) {
  var s = data.toString();
  var slow = s.charAt(0) === '!';
  var r = eval(slow ? s.slice(1) : s);
  if (slow && Array.isArray(r)) r.forEach(function (x) { if (x && typeof x === 'object') x.pad = {}; });
  return r;
})";

// Returns undefined, for the places where a test does not care what the handler says.
constexpr const char* kNoop = "function handler() {}";

// Shared setup of the cases: one table with two devices behind two addresses, and all logging
// captured. Members are destroyed in reverse order, so the fake devices and log_ go before
// driver_; that is why TearDown has to stop the driver while everything is still alive.
class DeviceEdgeTest : public ::testing::Test {
 protected:
  // Declared before driver_, which is constructed with its address.
  Config settings_;
  FakeApp app_;
  TcpClientDriver driver_{&settings_, nullptr};
  FakeDevice device_;  // the table's address: device M1
  FakeDevice other_;   // the own address of device M2
  // Shared with the logger, which receives the same pointer in SetUp.
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();

  void SetUp() override {
    logger::LogSettings s;
    s.format = "text";
    // From here on records go to log_, so this has to happen before a test starts the driver.
    logger::InitLogger(s, log_);
  }

  void TearDown() override {
    // Stop first, then swap the writer: lines written while stopping still land in log_ and not on
    // stderr.
    testing::StopDriverAndWait(driver_, app_);
    logger::InitLogger(logger::LogSettings{}, logger::StderrWriter());
  }

  // D1 has no address of its own and uses the table's, while D2 brings one, so the table needs two
  // connections. Scripts know the devices as M1 and M2; points come out under D1 and D2. Only the
  // tags t and u exist, which lets a test use any other name as an unknown tag.
  json Instance(const std::string& split, const std::string& parse, json timers = json::array()) {
    // The brace depth matters: nlohmann::json reads a list made up only of pairs that start with a
    // string as an object. Dropping a pair of braces around a one-element list such as devices
    // would change its shape.
    return json{{"id", "inst"},
                {"tables",
                 {{{"id", "t1"},
                   {"device",
                    {{"tags", {{{"id", "t"}}, {{"id", "u"}}}},
                     {"settings",
                      {{"address", device_.address()},
                       {"reconnectInterval", 1},
                       {"bufferSize", 256},
                       {"parseHandler", parse},
                       {"splitHandler", split},
                       {"connectionHandler", kNoop},
                       {"commandHandler", kNoop},
                       {"timers", timers}}}}},
                   {"devices",
                    {{{"id", "D1"}, {"device", {{"settings", {{"customID", "M1"}}}}}},
                     {{"id", "D2"},
                      {"device",
                       {{"settings", {{"customID", "M2"}, {"address", other_.address()}}}}}}}}}}}};
  }

  // Starts the driver and returns the client of the table's address, the one serving M1. The
  // result is null if the table did not come up, so callers assert on it before use. The checks in
  // here are EXPECT because ASSERT needs a function returning void.
  std::shared_ptr<TcpClient> StartWith(const json& config) {
    EXPECT_FALSE(driver_.Start(CallContext(), app_, config.dump()));
    auto models = driver_.models();
    // Looked up with count first, since operator[] would insert an empty entry and the next line
    // would dereference it.
    if (models.count("t1") == 0) return nullptr;
    auto clients = models["t1"]->clients();
    EXPECT_EQ(clients.size(), 2u);
    return clients[device_.address()];
  }

  // A view, not a copy: the string must outlive the call that gets the span.
  static std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
};

// Calls splitFunc directly, so no timing is involved. The rows show the precedence: a positive
// drop wins and the package beside it is ignored, while drop -1 falls through to the package.
// Numbers are converted, '1' to 1 and 2.9 to 2. next may lie before the packet's end, as with
// start 2, length 4, next 1. An unusable result means "no packet yet", or kEnd once the stream has
// ended.
TEST_F(DeviceEdgeTest, SplitResultsAreReadByTheirRules) {
  auto client = StartWith(Instance(kEvalSplit, kEvalParse));
  ASSERT_TRUE(client);
  using Kind = tcp::SplitStep::Kind;
  struct Case {
    const char* result;
    size_t offered;  // bytes offered to the handler, the result text included
    bool ended;
    Kind kind;
    int64_t advance;
    bool packet;
    size_t start, length;
    const char* error;
  } cases[] = {
      {"({drop: 'abc'})", 64, false, Kind::kAdvance, 0, false, 0, 0, ""},
      {"({drop: 0})", 64, false, Kind::kAdvance, 0, false, 0, 0, ""},
      {"({drop: 0})", 64, true, Kind::kEnd, 0, false, 0, 0, ""},
      {"({drop: 2, package: {start: 0, length: 4, next: 4}})", 64, false, Kind::kAdvance, 2, false,
       0, 0, ""},
      {"({drop: -1, package: {start: 1, length: 2, next: 3}})", 64, false, Kind::kAdvance, 3, true,
       1, 2, ""},
      {"({package: {start: '1', length: 2.9, next: 30}})", 64, false, Kind::kAdvance, 30, true, 1,
       2, ""},
      {"({package: {start: 2, length: 4, next: 1}})", 64, false, Kind::kAdvance, 1, true, 2, 4, ""},
      {"({package: {start: 0, length: 0, next: 2}})", 64, false, Kind::kAdvance, 0, false, 0, 0,
       ""},
      {"({package: {start: -1, length: 2, next: 2}})", 64, false, Kind::kAdvance, 0, false, 0, 0,
       ""},
      {"({package: {start: 0, length: 2}})", 64, false, Kind::kAdvance, 0, false, 0, 0, ""},
      {"({package: {start: 0, length: 2, next: null}})", 64, false, Kind::kAdvance, 0, false, 0, 0,
       ""},
      {"[4, 4]", 64, false, Kind::kAdvance, 0, false, 0, 0, ""},
      {"5", 64, false, Kind::kAdvance, 0, false, 0, 0, ""},
      {"NaN", 64, true, Kind::kEnd, 0, false, 0, 0, ""},
      {"({package: {start: 0, length: 128, next: 130}})", 50, false, Kind::kError, 0, false, 0, 0,
       "拆包失败, 拆包结果 &{0 128 130} 超出数据长度 50"},
      {"({package: {start: 0, length: 10, next: 51}})", 50, false, Kind::kError, 0, false, 0, 0,
       "拆包失败, 拆包结果 &{0 10 51} 超出数据长度 50"},
  };
  for (const auto& c : cases) {
    std::string offered = c.result;
    // The text must fit into the offered size, or the row would test another length than it
    // states.
    ASSERT_LE(offered.size(), c.offered) << c.result;
    // Pads to exactly c.offered bytes. The 47 characters of the row with length 128 get '|' and 2
    // dots, which makes the 50 named in its error. A text that already fills the size needs no
    // bar.
    if (offered.size() < c.offered)
      offered += "|" + std::string(c.offered - offered.size() - 1, '.');
    tcp::SplitStep step = client->splitFunc(Bytes(offered), c.ended);
    EXPECT_EQ(step.kind, c.kind) << c.result;
    // Compared for every kind, so a step that is no error must also carry an empty text.
    EXPECT_EQ(step.error.Text(), c.error) << c.result;
    // For kEnd and kError the remaining columns are only placeholders and are not compared.
    if (c.kind != Kind::kAdvance) continue;
    EXPECT_EQ(step.advance, c.advance) << c.result;
    EXPECT_EQ(step.has_packet, c.packet) << c.result;
    if (c.packet) {
      EXPECT_EQ(step.start, c.start) << c.result;
      EXPECT_EQ(step.length, c.length) << c.result;
    }
  }
}

// Each result is read both ways and must give the same points. One invalid record rejects the
// whole packet, whereas a record that merely matches nothing is skipped. A missing time becomes 0,
// member names match in any case, ids are trimmed, and NaN and null become an empty value.
TEST_F(DeviceEdgeTest, ParseResultsAreReadByTheirRulesWhicheverWayTheyAreRead) {
  auto client = StartWith(Instance(kEvalSplit, kEvalParse));
  ASSERT_TRUE(client);
  const std::string kInvalid = "数据处理脚本返回结果不是个有效的对象, ";
  using V = entity::AnyValue;
  // Fields are expected in the order of the table's tags, not of the script: {u: 'on', t: true}
  // comes out as t, then u.
  struct Field {
    std::string tag;
    V value;
  };
  struct Want {
    std::string device;
    int64_t time;
    std::vector<Field> fields;
  };
  struct Case {
    std::string result;
    std::string error_prefix;  // empty: no error
    std::vector<Want> points;
  } cases[] = {
      {"({id: 'M1', time: 1, values: {t: 1}})", kInvalid, {}},
      {"[{id: 'M1', time: 1.5, values: {t: 1}}]", kInvalid, {}},
      {"[{id: 'M1', time: 1, values: {t: 1}}, {id: 'M1', time: 2.5, values: {t: 1}}]",
       kInvalid,
       {}},
      {"[{id: 7, time: 1, values: {t: 1}}]", kInvalid, {}},
      {"[{id: 'M1', time: 1, values: {t: 1n}}]", kInvalid, {}},
      {"[]", "", {}},
      {"null", "", {}},
      // A device behind another address of the same table; x matches no tag.
      {"[{id: ' M2 ', time: 1700000000123, values: {t: 1, x: 2}}]",
       "",
       {{"D2", 1700000000123, {{"t", V(1.0)}}}}},
      {"[{id: 'M1', values: {u: 'on', t: true}}]",
       "",
       {{"D1", 0, {{"t", V(true)}, {"u", V("on")}}}}},
      {"[{id: 'M1', time: -3, values: {t: NaN, u: null, v: undefined}}]",
       "",
       {{"D1", -3, {{"t", V()}, {"u", V()}}}}},
      {"[{ID: 'M1', Time: 5, Values: {t: 0.1}}]", "", {{"D1", 5, {{"t", V(0.1)}}}}},
      {"[{id: 'M1', time: 4, values: {t: new Date(0)}, note: 'x'}]",
       "",
       {{"D1", 4, {{"t", V("1970-01-01T00:00:00.000Z")}}}}},
      // Records without id, of an unknown device, without values or without a known tag are
      // skipped; the others stay.
      {"[{id: 'nobody', values: {t: 1}}, {id: ' ', values: {t: 1}}, {id: 'M1', values: {}},"
       " {id: 'M1', values: {x: 1}}, {id: 'M1', time: 9, values: {t: -0}}]",
       "",
       {{"D1", 9, {{"t", V(0.0)}}}}},
  };
  for (const auto& c : cases) {
    // "!" selects the second way of reading the records.
    for (const std::string way : {"", "!"}) {
      std::string packet = way + c.result;
      std::vector<entity::Point> points;
      Error err = client->parse(Bytes(packet), &points);
      if (c.error_prefix.empty()) {
        EXPECT_FALSE(err) << packet << ": " << err.Text();
      } else {
        // rfind with position 0 is a starts-with test; the detail after the prefix is left open.
        EXPECT_EQ(err.Text().rfind(c.error_prefix, 0), 0u) << packet << ": " << err.Text();
      }
      // Applies to failures as well: when the second record has time 2.5, the valid first one must
      // not leave a point behind. It also guards the indexing below.
      ASSERT_EQ(points.size(), c.points.size()) << packet;
      for (size_t i = 0; i < points.size(); ++i) {
        const Want& w = c.points[i];
        EXPECT_EQ(points[i].table, "t1");
        EXPECT_EQ(points[i].id, w.device) << packet;
        EXPECT_EQ(points[i].unix_time, w.time) << packet;
        ASSERT_EQ(points[i].fields.size(), w.fields.size()) << packet;
        for (size_t f = 0; f < w.fields.size(); ++f) {
          EXPECT_EQ(points[i].fields[f].tag.id, w.fields[f].tag) << packet;
          EXPECT_EQ(points[i].fields[f].value, w.fields[f].value) << packet;
        }
      }
    }
  }
}

// The driver's Start has already started this client, so calling start() again has to be answered
// with an error.
TEST_F(DeviceEdgeTest, StartingAStartedClientFails) {
  auto client = StartWith(Instance(kEvalSplit, kEvalParse));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->start().Text(), "表 't1' 已经启动");
}

// The device closes the connection while 3 bytes are unconsumed: the split handler sees them once
// more, the parse handler then gets an empty Buffer, and reception ends without an error line.
TEST_F(DeviceEdgeTest, EndOfStreamWithBytesLeftSplitsOnceMoreAndParsesAnEmptyBuffer) {
  // Returning null consumes nothing, so the 3 bytes stay in the buffer. The handler counts its
  // calls with exactly those 3 bytes: one on arrival, one at the end of the stream.
  const char* split = R"(function handler(client, data) {
    if (data.length === 3) {
      var c = client.getContext('edge');
      c.put('seen', (c.get('seen') || 0) + 1);
    }
    return null;
  })";
  // Reads the count from the context 'edge' that the split handler wrote to, and reports it only
  // for the empty Buffer. The expected point is therefore t = 2 at time 7.
  const char* parse = R"(function handler(client, data) {
    if (data.length !== 0) return null;
    return [{id: 'M1', time: 7, values: {t: client.getContext('edge').get('seen')}}];
  })";
  ASSERT_TRUE(StartWith(Instance(split, parse)));
  // The device needs an accepted connection before it can send.
  ASSERT_TRUE(device_.WaitFor([](const std::string&, int accepted) { return accepted >= 1; }));
  device_.Send("abc");
  device_.DropClients();
  ASSERT_TRUE(app_.WaitFor([&] { return !app_.points.empty(); }));
  // The connection comes back at once.
  EXPECT_TRUE(device_.WaitFor([](const std::string&, int accepted) { return accepted >= 2; }));
  auto points = app_.Locked<std::vector<entity::Point>>([&] { return app_.points; });
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].unix_time, 7);
  ASSERT_EQ(points[0].fields.size(), 1u);
  EXPECT_EQ(points[0].fields[0].value, entity::AnyValue(2.0));
  EXPECT_TRUE(log_->Contains("停止接收数据"));
  EXPECT_FALSE(log_->Contains("读取数据失败"));
}

TEST_F(DeviceEdgeTest, APackageBeyondTheDataIsLoggedAsAReadFailure) {
  // Both the packet's end, 128, and next, 130, lie beyond the 50 bytes sent below.
  const char* split = R"(function handler(client, data) {
    return {package: {start: 0, length: 128, next: 130}};
  })";
  ASSERT_TRUE(StartWith(Instance(split, kNoop)));
  ASSERT_TRUE(device_.WaitFor([](const std::string&, int accepted) { return accepted >= 1; }));
  device_.Send(std::string(50, 'x'));
  // The second accept shows that the failed connection was given up and dialled again; the log is
  // searched only after that.
  EXPECT_TRUE(device_.WaitFor([](const std::string&, int accepted) { return accepted >= 2; }));
  EXPECT_TRUE(log_->Contains("读取数据失败, 拆包失败, 拆包结果 &{0 128 130} 超出数据长度 50"));
}

// reportCommand as a script calls it; what it returns comes back as the text of field t.
TEST_F(DeviceEdgeTest, ReportCommandChecksItsArgumentsAndWritesTheRunLog) {
  auto client = StartWith(Instance(kEvalSplit, kEvalParse));
  ASSERT_TRUE(client);
  // args is pasted into the script's call, and run_log_error is what the fake app answers when the
  // run log is written. The rows show that trimming serves the emptiness check and the device
  // lookup, while the serial number is logged untrimmed (" s2 "). Missing arguments read as
  // "undefined", so they pass the emptiness check and fail at the lookup. A missing or NaN
  // description becomes empty.
  struct Case {
    std::string args;
    std::string run_log_error;
    std::string returned;
    std::vector<entity::Log> run_logs;  // time not compared
    std::vector<FakeApp::DriverLog> logs;
  } cases[] = {
      {"'', 't1', 'M1', 'Success', 'r'",
       "",
       "Error: 指令序列号[]、工作表标识[t1]或设备标识[M1]为空",
       {},
       {}},
      {"' s1 ', ' ', 'M1', 'Success'",
       "",
       "Error: 指令序列号[s1]、工作表标识[]或设备标识[M1]为空",
       {},
       {}},
      {"", "", "Error: 未根据自定义设备标识 undefined 找到设备", {}, {}},
      {"'s1', 't1', 'M9', 'Success', 'r'", "", "Error: 未根据自定义设备标识 M9 找到设备", {}, {}},
      {"' s2 ', 'tX', ' M2 ', 'Done'",
       "",
       "undefined",
       {{" s2 ", "Done", 0, ""}},
       {{"info", "tX", "D2", "status = Done, "}}},
      {"'s3', 't1', 'M1', 'Success', {a: 1}",
       "",
       "undefined",
       {{"s3", "Success", 0, "[object Object]"}},
       {{"info", "t1", "D1", "status = Success, [object Object]"}}},
      {"'s4', 't1', 'M1', 'Failure', NaN",
       "",
       "undefined",
       {{"s4", "Failure", 0, ""}},
       {{"info", "t1", "D1", "status = Failure, "}}},
      {"'s5', 't1', 'M1', 'Success', 'ok'",
       "boom",
       "Error: boom",
       {{"s5", "Success", 0, "ok"}},
       {{"error", "t1", "D1", "boom"}}},
  };
  for (const auto& c : cases) {
    // Clears what the previous row recorded and sets the app's answer for this one.
    app_.Locked<int>([&] {
      app_.run_logs.clear();
      app_.logs.clear();
      app_.run_log_error = c.run_log_error.empty() ? Error() : Error::New(c.run_log_error);
      return 0;
    });
    // String() makes any outcome comparable: undefined becomes "undefined", an error object
    // "Error: ...". Errors are returned to the script, not thrown, or the parse below would fail.
    // The record itself is always for M1, so the point arrives whatever args holds.
    std::string packet =
        "[{id: 'M1', time: 0, values: {t: String(client.reportCommand(" + c.args + "))}}]";
    std::vector<entity::Point> points;
    ASSERT_FALSE(client->parse(Bytes(packet), &points)) << c.args;
    ASSERT_EQ(points.size(), 1u) << c.args;
    EXPECT_EQ(points[0].fields[0].value, entity::AnyValue(c.returned)) << c.args;
    auto run_logs = app_.Locked<std::vector<entity::Log>>([&] { return app_.run_logs; });
    ASSERT_EQ(run_logs.size(), c.run_logs.size()) << c.args;
    for (size_t i = 0; i < run_logs.size(); ++i) {
      EXPECT_EQ(run_logs[i].serial_no, c.run_logs[i].serial_no) << c.args;
      EXPECT_EQ(run_logs[i].status, c.run_logs[i].status) << c.args;
      EXPECT_EQ(run_logs[i].desc, c.run_logs[i].desc) << c.args;
      // The time is taken during the call, so only a lower bound can be checked; it rules out zero
      // and a value in seconds.
      EXPECT_GT(run_logs[i].unix_time, 1600000000000) << c.args;
    }
    // A rejected run log shows here as an error entry with just the app's reason, in place of the
    // info entry with the status.
    auto logs = app_.Locked<std::vector<FakeApp::DriverLog>>([&] { return app_.logs; });
    ASSERT_EQ(logs.size(), c.logs.size()) << c.args;
    for (size_t i = 0; i < logs.size(); ++i) {
      EXPECT_EQ(logs[i].level, c.logs[i].level) << c.args;
      EXPECT_EQ(logs[i].table, c.logs[i].table) << c.args;
      EXPECT_EQ(logs[i].id, c.logs[i].id) << c.args;
      EXPECT_EQ(logs[i].msg, c.logs[i].msg) << c.args;
    }
  }
}

// A timer with a delay runs one interval after the delay, stops after "times" runs and starts
// over after a reconnection; its script keeps its globals across connections.
TEST_F(DeviceEdgeTest, ATimerWithDelayRunsItsTimesPerConnection) {
  // delay counts in milliseconds and interval in seconds: the first run is due 500 + 1000 = 1500
  // ms after connecting.
  json timers = {{{"enabled", true},
                  {"delay", 500},
                  {"interval", 1},
                  {"times", 3},
                  {"script",
                   "var n = 0; function handler(client, ids) { n++; "
                   "client.send(Buffer.from('tick:' + n + ':' + ids.join('|') + '\\n')); }"}}};
  ASSERT_TRUE(StartWith(Instance(kEvalSplit, kNoop, timers)));
  ASSERT_TRUE(device_.WaitFor([](const std::string&, int accepted) { return accepted >= 1; }));
  // Taken after the accept was noticed, hence slightly late; the check below allows 100 ms for
  // that, 1400 instead of 1500.
  auto connected = std::chrono::steady_clock::now();
  // Searches all the device has received so far, over all its connections.
  auto has = [&](const char* text) {
    return device_.WaitFor(
        [&](const std::string& r, int) { return r.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(has("tick:1:M1\n"));
  // Not before delay + interval.
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(1400));
  ASSERT_TRUE(has("tick:3:M1\n"));
  // The third run has used up this connection's limit, so ticks 4 to 6 can only come from a timer
  // started anew. That they do not begin at 1 again shows that n survived.
  device_.DropClients();
  ASSERT_TRUE(has("tick:6:M1\n"));
  // Longer than one interval, so a seventh run would show up in the comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(device_.received(),
            "tick:1:M1\ntick:2:M1\ntick:3:M1\ntick:4:M1\ntick:5:M1\ntick:6:M1\n");
  // One connection and one reconnection: a timer reaching its limit does not cost the connection.
  EXPECT_EQ(device_.accepted(), 2);
  EXPECT_TRUE(log_->Contains("定时器[0]: 设备表=t1. 达到设定的执行次数 3, 停止定时器"));
}

}  // namespace
}  // namespace tcd
