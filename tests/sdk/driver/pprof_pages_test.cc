// The metrics and status pages of the profiling server, fetched over HTTP from a server on
// loopback whose tables are set up by hand.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sdk/driver/pprof.h"
#include "tests/sdk/driver/scrape.h"

namespace tcd {
namespace {

using metrics::ConnectionStats;
using metrics::LinkState;
using metrics::StatsRegistry;
using metrics::TableStats;
using testing::Fetch;
using testing::ParseSamples;

// Runs a real server over a registry and a set of facts that the tests change directly between
// fetches. server_ is declared last and so destroyed first, while the registry and facts it reads
// still exist.
class PprofPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PprofSources sources;
    sources.stats = &registry_;
    // Evaluated when the server asks for the facts, so values a test assigns after the start still
    // show. Tests should set facts_ before a fetch and not during one, as nothing here locks it.
    sources.facts = [this] { return facts_; };
    // Port "0" lets the system pick a free port, so tests can run side by side; the real number
    // comes from BoundPort.
    server_ = PprofServer::Start({true, "127.0.0.1", "0", ""}, {}, std::move(sources));
    // BoundPort is 0 until the server listens. This waits up to 200 × 10 ms = 2 s, and the fatal
    // check after it keeps the test body from running without a server.
    for (int i = 0; i < 200 && server_->BoundPort() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(server_->BoundPort(), 0);
  }

  // Registers a table with one connection that serves devices M1 and M2. The connection is
  // returned for the test to set its state and counters, and the table stays reachable through
  // tables_ in the order of the calls.
  std::shared_ptr<ConnectionStats> AddTable(const std::string& table, const std::string& address,
                                            std::vector<TableStats::Timer> timers = {}) {
    auto t = std::make_shared<TableStats>(table, std::move(timers));
    auto c = std::make_shared<ConnectionStats>(address, std::vector<std::string>{"M1", "M2"});
    // The connection is attached before the table is registered, so the pages never list the table
    // without it.
    t->AddConnection(c);
    registry_.Add(t);
    tables_.push_back(t);
    return c;
  }

  // Returns the samples keyed by name with labels, as they stand on the page. A failed fetch is
  // recorded as a test failure and gives an empty map, because a fatal gtest check cannot be used
  // in a function that returns a value.
  std::map<std::string, double> Scrape() {
    auto page = Fetch(server_->BoundPort(), "/metrics");
    EXPECT_TRUE(page);
    return page ? ParseSamples(page->body) : std::map<std::string, double>{};
  }

  StatsRegistry registry_;
  metrics::ProcessFacts facts_;
  std::vector<std::shared_ptr<TableStats>> tables_;
  std::unique_ptr<PprofServer> server_;
};

// A client of the pages on loopback that sends what it is given and no more.
int RawClient(int port, const std::string& sent) {
  // Returns -1 if no connection could be made; otherwise the caller owns the descriptor and must
  // close it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error instead
  // of a SIGPIPE that would end the test process. The result is ignored on purpose, as what
  // matters is how the server reacts.
  if (!sent.empty()) (void)!send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
  return fd;
}

// The whole answer of the server on `fd` (up to its close, or 3 s).
std::string Answer(int fd) {
  std::string out;
  char buf[4096];
  // The poll waits at most 100 ms per pass, so the time limit is checked again soon even if the
  // server stays silent.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed the connection and a negative value is an error; both end the
    // read and keep what has arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Without a host the pages listen on loopback only; a token guards every page; only GET and HEAD
// are served, and no body is taken.
TEST(PprofServerTest, LoopbackByDefaultTokenMethodsAndBodies) {
  std::string started;
  auto server = PprofServer::Start({true, "", "0", "s3cret"},
                                   {[&](const std::string& addr) { started = addr; }, {}});
  for (int i = 0; i < 200 && server->BoundPort() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int port = server->BoundPort();
  ASSERT_NE(port, 0);
  // The empty host has become loopback. The reported address carries the port as configured, 0,
  // and not the one the system chose.
  EXPECT_EQ(started, "127.0.0.1:0");
  struct Case {
    std::string request;
    std::string status_line;
  };
  // "Connection: close" makes the server hang up after its answer, so Answer returns at once and
  // not after its 3 s limit. The last two requests carry the right token, so their refusals come
  // from the method and the body, not from authorization.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"HEAD /status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\nab",
       "HTTP/1.1 405 Method Not Allowed"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
       "Content-Length: 5\r\nConnection: close\r\n\r\nhello",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    int fd = RawClient(port, c.request);
    ASSERT_GE(fd, 0);
    std::string answer = Answer(fd);
    close(fd);
    // The status line ends at the first CRLF. If there is none, find gives npos and the whole
    // answer is compared, which fails with the text shown.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.request;
  }
}

// Clients that trickle or send nothing are cut after a second of silence and hold up no other
// client: with 100 of them connected, the metrics still answer at once.
TEST_F(PprofPagesTest, SlowClientsHoldUpNoOtherAndAreCut) {
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    // Odd clients send the start of a request line and stop, even ones send nothing, so 50 of each
    // kind are held open.
    int fd = RawClient(server_->BoundPort(), i % 2 ? "GET /met" : "");
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // Gives the server time to accept the clients while staying under the second of silence after
  // which it cuts them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  auto page = Fetch(server_->BoundPort(), "/metrics");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  // Cut after a second of silence: the server closes them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int cut = 0;
  for (int fd : slow) {
    char b[256];
    pollfd p{fd, POLLIN, 0};
    // A closed connection polls as readable and recv gives 0, or more if the server wrote
    // something before closing; both count as cut. A connection still open and silent makes poll
    // return 0 and is not counted.
    if (poll(&p, 1, 0) > 0 && recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0) ++cut;
    close(fd);
  }
  EXPECT_EQ(cut, 100);
}

// Sets counters to distinct values so that a mixed-up series would show. Connection state and
// connects carry the address as a label; the other counters set on the connection appear under the
// table alone.
TEST_F(PprofPagesTest, MetricsFollowTheRunningTablesAndAConnectionThatIsDownIsNotUp) {
  auto conn = AddTable("t1", "127.0.0.1:5020");
  conn->SetState(LinkState::kConnected);
  conn->connects.Add();
  conn->bytes_received.Add(120);
  conn->packets.Add(10);
  conn->records.Add(12);
  conn->points_published.Add(11);
  conn->publish_failures.Add(1);
  conn->script_errors(metrics::Handler::kParse).Add(2);
  tables_[0]->commands_succeeded.Add(3);
  // These values belong to the process and not to a table, so their series have no labels.
  facts_.manager_connected = true;
  facts_.mq_buffered = 7;
  facts_.mq_dropped = 4;
  facts_.logs_dropped = 5;

  auto page = Fetch(server_->BoundPort(), "/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(page->body.find("# TYPE tcp_client_driver_script_duration_seconds histogram"),
            std::string::npos);
  auto m = ParseSamples(page->body);
  // The zeros matter as well: series nothing has counted yet, such as bytes sent or failed
  // commands, must be on the page with value 0 and not be missing.
  const std::vector<std::pair<std::string, double>> expected = {
      {R"(tcp_client_driver_connection_up{table="t1",address="127.0.0.1:5020"})", 1},
      {R"(tcp_client_driver_connects_total{table="t1",address="127.0.0.1:5020"})", 1},
      {R"(tcp_client_driver_bytes_received_total{table="t1"})", 120},
      {R"(tcp_client_driver_bytes_sent_total{table="t1"})", 0},
      {R"(tcp_client_driver_packets_total{table="t1"})", 10},
      {R"(tcp_client_driver_records_total{table="t1"})", 12},
      {R"(tcp_client_driver_points_published_total{table="t1"})", 11},
      {R"(tcp_client_driver_publish_failures_total{table="t1"})", 1},
      {R"(tcp_client_driver_script_errors_total{table="t1",handler="parse"})", 2},
      {R"(tcp_client_driver_script_errors_total{table="t1",handler="split"})", 0},
      {R"(tcp_client_driver_commands_total{table="t1",status="success"})", 3},
      {R"(tcp_client_driver_commands_total{table="t1",status="failure"})", 0},
      {"tcp_client_driver_mq_buffered_messages", 7},
      {"tcp_client_driver_mq_dropped_total", 4},
      {"tcp_client_driver_driver_logs_dropped_total", 5},
      {"tcp_client_driver_manager_connected", 1},
  };
  for (const auto& [name, value] : expected) {
    // Checked before the value is read, because operator[] on a map adds a missing key as 0 and an
    // absent series would pass for an expected 0.
    ASSERT_TRUE(m.count(name)) << name << "\n" << page->body;
    EXPECT_EQ(m[name], value) << name;
  }
  // The real figure varies from run to run, so the test asks for more than 1 MiB and, for the
  // runtimes below, just that the series exists.
  EXPECT_GT(m["process_resident_memory_bytes"], 1 << 20);
  EXPECT_TRUE(m.count("tcp_client_driver_script_runtimes"));

  conn->SetState(LinkState::kDown);
  EXPECT_EQ((Scrape()[R"(tcp_client_driver_connection_up{table="t1",address="127.0.0.1:5020"})"]),
            0);

  // A table that stops leaves the page, every series of it.
  registry_.Remove(tables_[0].get());
  page = Fetch(server_->BoundPort(), "/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find(R"(table="t1")"), std::string::npos) << page->body;
}

// A call of exactly a bucket's bound counts in that bucket; the sum is in seconds.
TEST_F(PprofPagesTest, ScriptDurationsCountInTheFirstBucketThatHoldsThem) {
  using std::chrono::microseconds;
  // The calls sit on and around the bounds: 10 µs and 1000 µs are exact bounds, 11 µs is just past
  // one, and 20 s lies beyond the largest finite bucket.
  const std::vector<microseconds> calls = {microseconds(3),    microseconds(10),
                                           microseconds(11),   microseconds(900),
                                           microseconds(1000), microseconds(20'000'000)};
  for (auto d : calls) registry_.script_duration(metrics::Handler::kSplit).Observe(d);
  auto m = Scrape();
  // Ends inside the opening quote of the le label; the loop appends the bound and the closing
  // characters.
  const std::string bucket =
      R"(tcp_client_driver_script_duration_seconds_bucket{handler="split",le=")";
  // Buckets are cumulative: 3 and 10 µs give 2, 11 µs makes it 3, 900 µs is above 0.0005 so that
  // stays 3, 900 and 1000 µs bring 0.001 to 5, and the 20 s call appears under +Inf alone.
  const std::vector<std::pair<std::string, double>> cumulative = {
      {"1e-05", 2}, {"5e-05", 3}, {"0.0005", 3}, {"0.001", 5}, {"10", 5}, {"+Inf", 6}};
  for (const auto& [le, count] : cumulative) {
    ASSERT_TRUE(m.count(bucket + le + "\"}")) << le;
    EXPECT_EQ(m[bucket + le + "\"}"], count) << le;
  }
  EXPECT_EQ(m[R"(tcp_client_driver_script_duration_seconds_count{handler="split"})"], 6);
  // 3 + 10 + 11 + 900 + 1000 + 20,000,000 µs is 20,001,924 µs, or 20.001924 s; the tolerance
  // allows for floating-point rounding.
  EXPECT_NEAR(m[R"(tcp_client_driver_script_duration_seconds_sum{handler="split"})"], 20.001924,
              1e-9);
  EXPECT_EQ(m[R"(tcp_client_driver_script_duration_seconds_count{handler="parse"})"], 0);
}

// Names, addresses and error texts come from the configuration and the devices: the page shows
// them as text, never as markup, and status.json gives them back unchanged.
TEST_F(PprofPagesTest, StatusShowsHostileTextsAsTextAndMarksADownConnection) {
  const std::string table = "<b>boilers</b> & co";
  // The leading quote and bracket would end an attribute value if they were written unescaped, so
  // this covers attributes as well as plain text.
  const std::string address = "\"><script>alert(1)</script>:502";
  auto conn = AddTable(table, address, {{"timer-0", 30, true}, {"timer-1", 5, false}});
  conn->SetState(LinkState::kDown);
  // The first argument comes back as the suggestion and the wrapped error as the text, which the
  // JSON checks below read separately.
  conn->NoteError(Error::NewLogError("check <the> device", 1, Error::New("dial tcp: <refused>")));
  facts_.version = "v9.9.9";

  auto html = Fetch(server_->BoundPort(), "/status");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->content_type, "text/html; charset=utf-8");
  for (const char* raw : {"<script>alert", "<b>boilers", "<refused>", "<the>"})
    EXPECT_EQ(html->body.find(raw), std::string::npos) << raw;
  // The escaped forms must be present too, otherwise a page that simply left the texts out would
  // pass the loop above.
  for (const char* shown : {"&lt;b&gt;boilers&lt;/b&gt; &amp; co",
                            "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;:502",
                            "dial tcp: &lt;refused&gt;", "check &lt;the&gt; device", "v9.9.9"})
    EXPECT_NE(html->body.find(shown), std::string::npos) << shown;
  EXPECT_NE(html->body.find(R"(data-state="down")"), std::string::npos);
  EXPECT_NE(html->body.find(R"(<span class="badge down">down</span>)"), std::string::npos);
  EXPECT_EQ(html->body.find("http://"), std::string::npos) << "the page loads nothing from outside";

  auto json_page = Fetch(server_->BoundPort(), "/status.json");
  ASSERT_TRUE(json_page);
  // Parsing undoes the JSON string escapes, so the comparisons below are against the original
  // texts. Invalid JSON throws, which gtest reports as a failure.
  auto doc = nlohmann::json::parse(json_page->body);
  EXPECT_EQ(doc["version"], "v9.9.9");
  ASSERT_EQ(doc["tables"].size(), 1u);
  const auto& t = doc["tables"][0];
  EXPECT_EQ(t["table"], table);
  // Comparing parsed values ignores spacing and key order, but the timers must keep the order in
  // which they were given.
  EXPECT_EQ(t["timers"], nlohmann::json::parse(
                             R"([{"name":"timer-0","interval":30,"enabled":true},
                                 {"name":"timer-1","interval":5,"enabled":false}])"));
  const auto& c = t["connections"][0];
  EXPECT_EQ(c["address"], address);
  EXPECT_EQ(c["devices"], nlohmann::json::parse(R"(["M1","M2"])"));
  EXPECT_EQ(c["state"], "down");
  // This connection has received no data, which is given as null and not as a zero time.
  EXPECT_EQ(c["lastData"], nullptr);
  EXPECT_EQ(c["lastError"]["text"], "dial tcp: <refused>");
  EXPECT_EQ(c["lastError"]["suggestion"], "check <the> device");
}

}  // namespace
}  // namespace tcd
