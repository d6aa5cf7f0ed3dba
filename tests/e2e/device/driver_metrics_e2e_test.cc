// The metrics and status pages of the real driver process: records from a loopback device are
// counted as they reach the broker, a device that goes away shows down with its reason, and a
// table that a new Start leaves out leaves the pages.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/e2e/device/driver_e2e.h"
#include "tests/e2e/process_fixture.h"
#include "tests/sdk/driver/scrape.h"

namespace tcd::testing {
namespace {

using nlohmann::json;

// An address on loopback where nothing listens.
std::string ClosedAddress() { return "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()); }

// One table "lines" with one device: a frame "d1,0.5,1700000000000" gives customID d1, whose
// points appear under dev-1, with t = 0.5 and that time. The connection handler sends no greeting
// and no timers are set, so a command's bytes are the only ones the driver sends, which the
// sent-bytes check relies on.
json LineInstance(const std::string& address) {
  json settings = {{"address", address},
                   {"reconnectInterval", 1},
                   {"splitHandler", R"(var lines = createDelimiterSplitFn('\n');
function handler(client, data) { return lines(client, data); })"},
                   {"parseHandler", R"(function handler(client, data) {
  if (data.length === 0) return null;
  var p = data.toString().split(',');
  return [{id: p[0], time: Number(p[2]), values: {t: parseFloat(p[1])}}];
})"},
                   {"connectionHandler", "function handler() {}"},
                   {"commandHandler", R"(function handler(client, serialNo, table, deviceId, c) {
  return Buffer.from('SET ' + c.ops[0].Value + '\n');
})"}};
  return {{"id", "e2e-metrics"},
          {"tables",
           {{{"id", "lines"},
             {"device",
              {{"tags", {{{"id", "t"}}}},
               {"commands", {{{"id", "set"}, {"ops", {{{"param", "t"}}}}}}},
               {"settings", settings}}},
             {"devices", {{{"id", "dev-1"}, {"device", {{"settings", {{"customID", "d1"}}}}}}}}}}}};
}

// Extends the driver run with its HTTP pages: StartWithPages picks the port and ScrapeUntil polls
// it, so the start has to come first.
class DriverMetricsTest : public DeviceE2eTest {
 protected:
  void StartWithPages(const json& instance) {
    pages_port_ = testing::FreeLoopbackPort();
    // StartDriver writes these settings to the driver's file before launching it, so they must be
    // set before that call.
    extra_settings_ = "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" +
                      std::to_string(pages_port_) + "\"\n";
    StartDriver(instance);
  }

  // Scrapes until `done` holds for the samples (or a time-out); the last samples.
  std::map<std::string, double> ScrapeUntil(
      const std::function<bool(std::map<std::string, double>&)>& done) {
    std::map<std::string, double> m;
    // The pause sits in the loop's step expression, so a failed fetch that continues still waits
    // 100 ms. On a time-out the caller gets the last samples parsed, possibly none, and has to
    // check them itself.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      auto page = Fetch(pages_port_, "/metrics");
      if (!page) continue;
      m = ParseSamples(page->body);
      // The map is passed mutable so that predicates can use operator[]; a series missing from the
      // page then reads as 0.
      if (done(m)) break;
    }
    return m;
  }

  int pages_port_ = 0;
};

TEST_F(DriverMetricsTest, CountsRecordsShowsALostDeviceDownAndForgetsAReplacedTable) {
  auto device = std::make_unique<FakeDevice>();
  ASSERT_TRUE(device->listening());
  // The driver starts under the usual soft limit of open files and raises it to the hard one.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit usual = saved;
  // A child process inherits these limits, so the test lowers its own soft limit around the start.
  // With a hard limit of 4096 the soft one becomes 1024; with 512 it stays as it was, since it may
  // not exceed the hard one.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max > 1024) usual.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  StartWithPages(LineInstance(device->address()));
  // Restored before the start's outcome is checked, so a failed start does not leave the test
  // process with the lowered limit.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(HasFatalFailure());
  // With no greeting to wait for, the accept count shows that the driver has connected.
  ASSERT_TRUE(device->WaitFor([](const std::string&, int accepted) { return accepted == 1; }));

  constexpr int kRecords = 25;
  std::string frames;
  for (int i = 0; i < kRecords; ++i)
    frames += "d1," + std::to_string(i) + ".5," + std::to_string(1700000000000 + i) + "\n";
  // The 25 frames take 540 bytes (10 of 21 and 15 of 22), so the cut at 270 falls inside the time
  // of record 12. The split handler has to join the two parts; the pause makes it likely that they
  // are read separately.
  device->Send(frames.substr(0, frames.size() / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  device->Send(frames.substr(frames.size() / 2));
  // Every record reaches the broker.
  json last = points_->WaitForPoint(Topic("lines", "dev-1"), [](const json& p) {
    return p.value("time", int64_t{0}) == 1700000000000 + kRecords - 1;
  });
  ASSERT_FALSE(last.is_null());

  std::string error;
  ASSERT_TRUE(manager_->service().SendRun(
      {"lines", "dev-1", "sn-1", R"({"id":"set","ops":[{"param":"t","value":"7"}]})"},
      std::chrono::seconds(10), &error))
      << error;
  ASSERT_TRUE(ReceivedTimes(*device, "SET 7\n"));

  // Built now because the address is still needed after the device is destroyed. Keys are compared
  // as text, so the label order has to match the page.
  const std::string conn = R"({table="lines",address=")" + device->address() + "\"}";
  auto m = ScrapeUntil([&](auto& m) {
    // A point seen at the broker or a command seen by the device does not prove that the driver's
    // counters have moved yet, hence the polling.
    return m[R"(tcp_client_driver_points_published_total{table="lines"})"] == kRecords &&
           m[R"(tcp_client_driver_commands_total{table="lines",status="success"})"] == 1;
  });
  // Packets are counted per split line, not per send: two sends still make 25. Received bytes are
  // 540, sent bytes the 6 of "SET 7\n".
  const std::vector<std::pair<std::string, double>> expected = {
      {"tcp_client_driver_connection_up" + conn, 1},
      {"tcp_client_driver_connects_total" + conn, 1},
      {R"(tcp_client_driver_bytes_received_total{table="lines"})", double(frames.size())},
      {R"(tcp_client_driver_bytes_sent_total{table="lines"})",
       double(std::string("SET 7\n").size())},
      {R"(tcp_client_driver_packets_total{table="lines"})", kRecords},
      {R"(tcp_client_driver_records_total{table="lines"})", kRecords},
      {R"(tcp_client_driver_points_published_total{table="lines"})", kRecords},
      {R"(tcp_client_driver_publish_failures_total{table="lines"})", 0},
      {R"(tcp_client_driver_script_errors_total{table="lines",handler="parse"})", 0},
      {R"(tcp_client_driver_commands_total{table="lines",status="success"})", 1},
      {R"(tcp_client_driver_script_duration_seconds_count{handler="parse"})", kRecords},
      {R"(tcp_client_driver_script_duration_seconds_count{handler="command"})", 1},
      {"tcp_client_driver_manager_connected", 1},
      {"tcp_client_driver_mq_buffered_messages", 0},
      // Connection, split, parse and command runtimes of the one connection.
      {"tcp_client_driver_script_runtimes", 4},
  };
  for (const auto& [name, value] : expected) {
    // Checked before operator[], which would insert a missing series as 0 and so satisfy the
    // entries that expect 0.
    ASSERT_TRUE(m.count(name)) << name;
    EXPECT_EQ(m[name], value) << name;
  }
  EXPECT_GT(m["process_resident_memory_bytes"], 1 << 20);
  // An unlimited hard limit gives no definite number to compare with.
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(m["process_max_fds"], static_cast<double>(saved.rlim_max));
  }

  // The device goes away for good: every redial is refused.
  device.reset();
  m = ScrapeUntil([&](auto& m) {
    // An empty sample set also reads as 0 for the up gauge; requiring one connect rules that out,
    // and shows that refused dials are not counted as connects.
    return m["tcp_client_driver_connection_up" + conn] == 0 &&
           m["tcp_client_driver_connects_total" + conn] == 1;
  });
  EXPECT_EQ(m["tcp_client_driver_connection_up" + conn], 0);

  // Once a redial was refused, that is the reason shown, with its suggestion.
  json doc;
  // The connection can show down before any redial has been refused, so this polls for up to about
  // 10 seconds of pauses until an error is present.
  for (int i = 0; i < 100; ++i) {
    auto status = Fetch(pages_port_, "/status.json");
    ASSERT_TRUE(status);
    doc = json::parse(status->body);
    if (!doc["tables"][0]["connections"][0]["lastError"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(doc["managerConnected"], true);
  EXPECT_FALSE(doc["version"].get<std::string>().empty());
  // This reference and the one to the error below point into doc, which must not be reassigned
  // while they are in use.
  const json& c = doc["tables"][0]["connections"][0];
  EXPECT_EQ(c["state"], "down");
  EXPECT_EQ(c["records"], kRecords);
  EXPECT_EQ(c["points"], kRecords);
  EXPECT_TRUE(c["lastData"].is_string());
  const json& err = c["lastError"];
  ASSERT_TRUE(err.is_object()) << doc.dump();
  EXPECT_NE(err["text"].get<std::string>().find("connection refused"), std::string::npos) << err;
  EXPECT_FALSE(err["suggestion"].get<std::string>().empty()) << err;

  // A Start without the table: its series leave the page, the new table's come.
  json replaced = LineInstance(ClosedAddress());
  // Only the table id differs in kind; the closed address keeps the new table from ever receiving
  // a record, so its counter stays 0.
  replaced["tables"][0]["id"] = "other";
  manager_->service().SetConfig(replaced.dump());
  ASSERT_TRUE(manager_->service().SendStart(&error)) << error;
  // StartDriver consumed start-1, so this is the second Start.
  ASSERT_TRUE(manager_->WaitFor("answer start start-2 {\"code\":200,"));
  // Fetched once without polling: the pages are expected to have changed by the time the Start is
  // answered.
  auto page = Fetch(pages_port_, "/metrics");
  ASSERT_TRUE(page);
  // Searching for the bare label covers every series of the old table, whatever its metric name.
  EXPECT_EQ(page->body.find(R"(table="lines")"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find(R"(tcp_client_driver_records_total{table="other"} 0)"),
            std::string::npos)
      << page->body;

  // The driver has to exit cleanly even while its only device is unreachable.
  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(), 0);
}

}  // namespace
}  // namespace tcd::testing
