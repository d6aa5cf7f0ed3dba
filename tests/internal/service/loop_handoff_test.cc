// What scripts and devices see of the event loops: a handler that waits holds up only its own
// task, while the other connections of its loop go on; commands, reportCommand and Stop behave
// as before. Every connection is put on one loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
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

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeApp;
using testing::FakeDevice;
using Clock = std::chrono::steady_clock;

// The newline is left out of the packet, so kParse can compare its third field with an exact word:
// "M0,1,sleep\n" arrives as "M0,1,sleep". Two lines sent together become two handler calls.
constexpr const char* kSplit = testing::kLineSplit;

// "<device>,<value>[,sleep|loop|report]"
constexpr const char* kParse = R"(function handler(client, data) {
  var p = data.toString().split(',');
  if (p[2] === 'sleep') apilib.SleepMill(2000);
  if (p[2] === 'loop') { for (;;) {} }
  if (p[2] === 'report') client.reportCommand('s-' + p[1], 't1', p[0], 'Success', 'ok');
  return [{id: p[0], time: 1700000000000, values: {t: parseFloat(p[1])}}];
})";

// The reply carries the command's id, so a test can tell from the bytes the device received that
// the handler ran to its end.
constexpr const char* kCommand = R"(function handler(client, serial, table, dev, cmd) {
  if (cmd.id === 'slow') apilib.SleepMill(1000);
  return Buffer.from('cmd:' + cmd.id + '\n');
})";

// Brings the numeric kinds to one type so that tests can compare values without caring how a
// number was stored. Other kinds give -1, which no test here sends.
double Num(const entity::AnyValue& v) {
  switch (v.kind()) {
    case entity::AnyValue::Kind::kInt:
      return static_cast<double>(v.AsInt());
    case entity::AnyValue::Kind::kUint:
      return static_cast<double>(v.AsUint());
    case entity::AnyValue::Kind::kFloat32:
      return v.AsFloat32();
    case entity::AnyValue::Kind::kFloat64:
      return v.AsFloat64();
    default:
      return -1;
  }
}

// A driver manager that does not answer a run log until it is let go.
class HangingApp : public FakeApp {
 public:
  // Blocks the calling thread until Release. `hanging_` counts arrivals and never goes down, so it
  // tells how many calls have come in, not how many still wait. After Release the predicate is
  // already true and calls pass straight through.
  Error RunLog(const CallContext& ctx, const entity::Log& l) override {
    std::unique_lock<std::mutex> lk(hang_mu_);
    ++hanging_;
    hang_cv_.wait(lk, [&] { return released_; });
    return FakeApp::RunLog(ctx, l);
  }
  // Lasting: nothing sets `released_` back, so a second call, such as the one in TearDown, changes
  // nothing.
  void Release() {
    std::lock_guard<std::mutex> lk(hang_mu_);
    released_ = true;
    hang_cv_.notify_all();
  }
  int hanging() {
    std::lock_guard<std::mutex> lk(hang_mu_);
    return hanging_;
  }

 private:
  std::mutex hang_mu_;
  std::condition_variable hang_cv_;
  bool released_ = false;
  int hanging_ = 0;
};

class LoopHandoffTest : public ::testing::Test {
 protected:
  // One device to misbehave and fifty to show that the others go on.
  static constexpr int kDevices = 51;

  void SetUp() override {
    // The placement must be set before the driver starts its connections; StartAll then checks
    // that they really share a loop.
    script::ScriptIsolate::PinPoolPlacement(0);
    for (int i = 0; i < kDevices; ++i) devices_.push_back(std::make_unique<FakeDevice>());
  }

  void TearDown() override {
    // Released first, so that no call is still blocked in RunLog while the driver is being
    // stopped.
    app_.Release();
    testing::StopDriverAndWait(driver_, app_);
    // The pin is static state and outlives the fixture, so it is lifted for later tests in the
    // same process.
    script::ScriptIsolate::PinPoolPlacement(std::nullopt);
  }

  // Every device has an address of its own, which gives one connection per device. Scripts name a
  // device by its custom id while points carry the device id: "M3,7" becomes a point of "D3".
  json Instance(const std::string& parse = kParse) {
    json devices = json::array();
    for (int i = 0; i < kDevices; ++i) {
      devices.push_back(
          {{"id", "D" + std::to_string(i)},
           {"device",
            {{"settings",
              {{"customID", "M" + std::to_string(i)}, {"address", devices_[i]->address()}}}}}});
    }
    return json{{"id", "inst"},
                {"tables",
                 {{{"id", "t1"},
                   {"device",
                    {{"tags", {{{"id", "t"}}}},
                     {"settings",
                      {{"address", devices_[0]->address()},
                       {"reconnectInterval", 1},
                       {"parseHandler", parse},
                       {"splitHandler", kSplit},
                       {"commandHandler", kCommand},
                       {"connectionHandler", "function handler() {}"}}}}},
                   {"devices", devices}}}}};
  }

  void StartAll() {
    ASSERT_FALSE(driver_.Start(CallContext(), app_, Instance().dump()));
    for (auto& d : devices_)
      ASSERT_TRUE(d->WaitFor([](const std::string&, int n) { return n > 0; }));
    // All on one loop.
    size_t clients = 0;
    // Without a common loop the tests would prove nothing, since a blocked handler could not hold
    // up connections that run elsewhere.
    loop::EventLoop* loop = nullptr;
    for (auto& [id, mc] : driver_.models()) {
      for (auto& [address, c] : mc->clients()) {
        if (loop == nullptr) loop = c->loop();
        ASSERT_EQ(c->loop(), loop);
        ++clients;
      }
    }
    ASSERT_EQ(clients, size_t{kDevices});
    // The connections read from the time they were accepted; a moment for the last ones.
    std::this_thread::sleep_for(200ms);
  }

  // Under the app's lock (inside WaitFor or Locked).
  size_t Points(const std::string& device) {
    size_t n = 0;
    for (const auto& p : app_.points) n += p.id == device;
    return n;
  }

  Config settings_;
  HangingApp app_;
  // Declared after the settings and the app it uses, so it is destroyed before them.
  TcpClientDriver driver_{&settings_, nullptr};
  std::vector<std::unique_ptr<FakeDevice>> devices_;
};

TEST_F(LoopHandoffTest, ASleepingParseHandlerHoldsUpOnlyItsOwnConnection) {
  StartAll();
  const auto start = Clock::now();
  // Both lines go out in one send. The second may not overtake the first, so D0 has no points at
  // all until the 2000 ms sleep is over.
  devices_[0]->Send("M0,1,sleep\nM0,2\n");
  // Gives the handler time to be asleep before the other devices send.
  std::this_thread::sleep_for(100ms);
  for (int i = 1; i < kDevices; ++i) devices_[i]->Send("M" + std::to_string(i) + ",7\n");
  ASSERT_TRUE(app_.WaitFor([&] {
    size_t others = 0;
    for (const auto& p : app_.points) others += p.id != "D0";
    return others == kDevices - 1;
  }));
  // The fifty others arrived while the first one's handler slept.
  EXPECT_LT(Clock::now() - start, 1500ms);
  // Still inside the 2000 ms sleep, given the 1500 ms bound just checked.
  EXPECT_EQ(app_.Locked<size_t>([&] { return Points("D0"); }), 0u);
  ASSERT_TRUE(app_.WaitFor([&] { return Points("D0") == 2; }));
  EXPECT_GE(Clock::now() - start, 1900ms);
  // The sleeper's records kept their order.
  auto d0 = app_.Locked<std::vector<double>>([&] {
    std::vector<double> v;
    for (const auto& p : app_.points)
      if (p.id == "D0") v.push_back(Num(p.fields[0].value));
    return v;
  });
  EXPECT_EQ(d0, (std::vector<double>{1, 2}));
}

TEST_F(LoopHandoffTest, ASleepingCommandDoesNotDelayOtherConnectionsRecords) {
  StartAll();
  entity::Command slow;
  slow.table = "t1";
  slow.id = "D0";
  slow.serial_no = "s1";
  slow.command = json{{"id", "slow"}}.dump();
  const auto start = Clock::now();
  // Run returns only after the handler's 1000 ms sleep, so it needs its own thread. The explicit
  // launch policy matters: a deferred call would not begin until get().
  auto run = std::async(std::launch::async, [&] {
    json result;
    return driver_.Run(CallContext(), app_, slow, &result);
  });
  std::this_thread::sleep_for(100ms);
  devices_[1]->Send("M1,5\n");
  ASSERT_TRUE(app_.WaitFor([&] { return Points("D1") == 1; }));
  // Under the command's 1000 ms, so the record came through while the command was still asleep.
  EXPECT_LT(Clock::now() - start, 800ms);
  EXPECT_FALSE(run.get());
  EXPECT_GE(Clock::now() - start, 950ms);
  EXPECT_TRUE(devices_[0]->WaitFor(
      [](const std::string& r, int) { return r.find("cmd:slow\n") != std::string::npos; }));
}

TEST_F(LoopHandoffTest, AReportToAManagerThatDoesNotAnswerDelaysOnlyItsTask) {
  StartAll();
  devices_[0]->Send("M0,3,report\n");
  const auto until = Clock::now() + 10s;
  while (app_.hanging() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(app_.hanging(), 1);
  for (int i = 1; i < kDevices; ++i) devices_[i]->Send("M" + std::to_string(i) + ",8\n");
  // Exactly fifty points: the handler of D0 is still inside reportCommand, which comes before its
  // return, so its own point cannot be there yet.
  ASSERT_TRUE(app_.WaitFor([&] { return app_.points.size() == kDevices - 1; }));
  EXPECT_EQ(app_.Locked<size_t>([&] { return Points("D0"); }), 0u);
  app_.Release();
  // Once released, the held call records its log and the handler goes on to return its point.
  ASSERT_TRUE(app_.WaitFor([&] { return Points("D0") == 1 && app_.run_logs.size() == 1; }));
}

TEST_F(LoopHandoffTest, RecordsOfOneConnectionStayInOrderUnderLoad) {
  StartAll();
  constexpr int kRecords = 2000;
  std::vector<std::thread> senders;
  for (int d = 0; d < 4; ++d) {
    senders.emplace_back([&, d] {
      std::string burst;
      for (int i = 0; i < kRecords; ++i) {
        burst += "M" + std::to_string(d) + "," + std::to_string(i) + "\n";
        // Bursts are cut only after a whole line, at just over 4000 bytes, so each send carries
        // many records.
        if (burst.size() > 4000) {
          devices_[d]->Send(burst);
          burst.clear();
        }
      }
      devices_[d]->Send(burst);
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(app_.WaitFor([&] { return app_.points.size() == 4 * kRecords; }, 30s));
  auto out_of_order = app_.Locked<int>([&] {
    std::map<std::string, double> last;
    int bad = 0;
    for (const auto& p : app_.points) {
      const double v = Num(p.fields[0].value);
      auto it = last.find(p.id);
      // Points of the four devices are interleaved, so order is checked per id: the first value
      // must be 0 and each later one the previous plus 1. The sequence 0, 1, 3, 4 counts one
      // fault, at 3, because `last` moves on to 3.
      if (it != last.end() ? v != it->second + 1 : v != 0) ++bad;
      last[p.id] = v;
    }
    return bad;
  });
  EXPECT_EQ(out_of_order, 0);
}

TEST_F(LoopHandoffTest, StopWhileHandlersSleepOrLoopEndsCleanly) {
  StartAll();
  devices_[0]->Send("M0,1,sleep\n");
  devices_[1]->Send("M1,1,loop\n");
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  ASSERT_FALSE(driver_.Stop(CallContext(), app_));
  // The looping handler has no end of its own, so Stop cannot be waiting for it to finish by
  // itself.
  EXPECT_LT(Clock::now() - start, 3s);
  // A new Start on the same devices runs normally; nothing of the old connections runs on.
  ASSERT_FALSE(driver_.Start(CallContext(), app_, Instance().dump()));
  // Longer than the 2000 ms sleep, so a sleeper that had survived the Stop would have published by
  // now.
  std::this_thread::sleep_for(2500ms);
  const size_t before = app_.Locked<size_t>([&] { return app_.points.size(); });
  EXPECT_EQ(before, 0u);  // neither the sleeper nor the looper published after the Stop
}

TEST_F(LoopHandoffTest, TheTimeLimitStopsALoopingHandlerAndTheLoopGoesOn) {
  // The engine settings are shared, so they are put back as soon as StartAll is done. The test
  // relies on the connections started in between keeping the 300 ms limit.
  script::EngineSettings saved = script::ScriptEngineSettings();
  script::EngineSettings s = saved;
  s.timeout = 300ms;
  script::ConfigureScriptEngine(s);
  StartAll();
  script::ConfigureScriptEngine(saved);
  devices_[0]->Send("M0,1,loop\n");
  std::this_thread::sleep_for(50ms);
  devices_[1]->Send("M1,2\n");
  ASSERT_TRUE(app_.WaitFor([&] { return Points("D1") == 1; }));
  // The looping connection goes on after its call was stopped.
  devices_[0]->Send("M0,4\n");
  // Exactly one point, the one from "M0,4": the call that was stopped never reached its return.
  ASSERT_TRUE(app_.WaitFor([&] { return Points("D0") == 1; }));
}

}  // namespace
}  // namespace tcd
