// The manager link against an in-process manager on loopback: streams, requests and answers,
// health check and reconnection, stop, and the driver's calls to the manager.

#include "sdk/driver/link/manager_link.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "logger/logger.h"
#include "tests/logger/test_support.h"
#include "tests/sdk/driver/link/fake_driver.h"
#include "tests/sdk/driver/link/fake_manager.h"

namespace tcd::link {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriver;
using testing::FakeManager;
using testing::NullApp;
using testing::WaitFor;

// Fixture with a fake manager already listening and a link that is not yet built. A test can
// therefore still change the configuration, the health answer or the driver callbacks before
// Connect builds and starts the link. The link is given pointers to config_ and app_, so both must
// outlive it; client_ being declared last and reset first in TearDown keeps that order.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::LogSettings settings;
    settings.level = 5;
    logger::InitLogger(settings, logs_);

    manager_ = std::make_unique<FakeManager>();
    driver::HealthCheckResponse serving;
    serving.set_status(driver::HealthCheckResponse::SERVING);
    manager_->SetHealth(serving);
    ASSERT_TRUE(manager_->Listen());

    config_.service_id = "s1";
    config_.project = "p1";
    config_.driver.id = "tcp-client-driver";
    config_.driver.name = "TCP客户端";
    config_.driver_grpc.host = "127.0.0.1";
    config_.driver_grpc.port = manager_->port();
    config_.driver_grpc.health.request_time = 2s;
    config_.driver_grpc.health.retry = 3;
    config_.driver_grpc.wait_time = 50ms;
    config_.driver_grpc.timeout = 20s;
    config_.driver_grpc.limit = 4;
    driver_->expected_app = &app_;
  }

  void TearDown() override {
    // The link goes first. Were the manager to vanish under a running link, the link would take it
    // for a lost connection and begin its retries during teardown.
    client_.reset();
    manager_.reset();
  }

  // Starts the link and waits until every stream is open on the manager's side.
  void Connect() {
    client_ = std::make_unique<ManagerLink>(&config_, &app_, driver_);
    client_->Start();
    // Seven streams: schema, start, run, write tag, batch run, debug and HTTP proxy. The two ends
    // notice an opened stream at different moments, so both counts are awaited before a test sends
    // anything.
    ASSERT_TRUE(WaitFor([&] { return manager_->OpenStreams() == 7; }));
    ASSERT_TRUE(WaitFor([&] { return client_->StreamCount() == 7; }));
  }

  // The records whose message is `msg`, decoded.
  std::vector<nlohmann::json> Logged(const std::string& msg) {
    std::vector<nlohmann::json> out;
    for (const std::string& r : logs_->Records()) {
      // With exceptions switched off, a record that is not valid JSON becomes a discarded value,
      // which is_object() turns away on the next line.
      nlohmann::json j = nlohmann::json::parse(r, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  bool WaitLogged(const std::string& msg, size_t n = 1) {
    return WaitFor([&] { return Logged(msg).size() >= n; });
  }

  static nlohmann::json Envelope(const std::string& bytes) { return nlohmann::json::parse(bytes); }

  std::shared_ptr<logger::testing::CaptureWriter> logs_ =
      std::make_shared<logger::testing::CaptureWriter>();
  std::unique_ptr<FakeManager> manager_;
  Config config_;
  NullApp app_;
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
  std::unique_ptr<ManagerLink> client_;
};

TEST_F(LinkTest, OpensSevenStreamsWithHexIdentity) {
  Connect();
  testing::MetadataMap md = manager_->run.LastMetadata();
  auto value = [&](const char* key) {
    auto it = md.find(key);
    return it == md.end() ? std::string("<missing>") : it->second;
  };
  // Each identity value is sent as the lower-case hex of its UTF-8 bytes: "s1" is 0x73 0x31, hence
  // 7331. Plain gRPC metadata values are limited to printable ASCII, so a Chinese driver name
  // could not travel as it is; here 客 becomes e5aea2.
  EXPECT_EQ(value("serviceid"), "7331");
  EXPECT_EQ(value("projectid"), "7031");
  EXPECT_EQ(value("driverid"), "7463702d636c69656e742d647269766572");
  EXPECT_EQ(value("drivername"), "544350e5aea2e688b7e7abaf");
  EXPECT_EQ(manager_->http_proxy.LastMetadata(), md);

  EXPECT_EQ(Logged("schema: 启动stream").size(), 1u);
  ASSERT_TRUE(WaitLogged("httpProxy: stream连接成功"));
  EXPECT_EQ(Logged("执行指令: stream连接成功").at(0)["module"], "执行指令");

  ASSERT_TRUE(WaitFor([&] { return manager_->health_calls() > 0; }));
  auto health = manager_->last_health();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->service(), "s1");
  EXPECT_EQ(health->projectid(), "p1");
  EXPECT_EQ(health->driverid(), "tcp-client-driver");
}

TEST_F(LinkTest, StartRequestUpdatesLinkStateAndAnswers) {
  // Debug starts switched off, so the level seen inside on_start can only have come from
  // "debug":true in the request.
  logger::SetLevel(4);
  config_.group_id.Store("g0");
  std::promise<bool> debug_at_start;
  driver_->on_start = [&](const CallContext& ctx, const std::string&) {
    debug_at_start.set_value(logger::IsLevelEnabled(5));
    // The stored group was "g0", so "g1" here shows that the group from the request is already in
    // the context of the driver call.
    EXPECT_EQ(ctx.Fields().group, "g1");
    EXPECT_EQ(ctx.Fields().module, "启动驱动");
    EXPECT_TRUE(ctx.Deadline().has_value());
    return Error();
  };
  Connect();
  // d1 is listed in both t1 and t2, d2 in t2 alone. The checks below follow from that: resolving
  // d1 fails as ambiguous, resolving d2 gives t2, and TableOf("d1") reports t2, the later of the
  // two tables.
  const std::string config =
      R"({"id":"i1","debug":true,"groupId":"g1","tables":[)"
      R"({"id":"t1","devices":[{"id":"d1"}]},{"id":"t2","devices":[{"id":"d1"},{"id":"d2"}]}]})";
  driver::StartRequest request;
  request.set_request("req-1");
  request.set_config(config);
  ASSERT_TRUE(manager_->start.Send(request));

  auto answers = manager_->start.Answers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].request(), "req-1");
  EXPECT_EQ(answers[0].message(), R"({"code":200,"error":"","result":null})");
  EXPECT_TRUE(debug_at_start.get_future().get()) << "debug switched on before the driver starts";
  EXPECT_EQ(driver_->calls().at(0), "Start:" + config) << "the raw bytes reach the driver";
  EXPECT_EQ(config_.group_id.Load(), "g1");

  std::string table;
  EXPECT_EQ(client_->ResolveTable("d1", &table).Text(), "传入表id为空且在配置中找到多个表id");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(client_->ResolveTable("d2", &table));
  EXPECT_EQ(table, "t2");
  EXPECT_EQ(client_->tables().TableOf("d1"), "t2");
  EXPECT_EQ(driver_->foreign_apps(), 0);
}

TEST_F(LinkTest, UndecodableStartIsRefusedBeforeTheDriver) {
  logger::SetLevel(4);
  Connect();
  // A good start first puts known state in place: d1 belongs to t1. Its answer is awaited before
  // the bad request goes out, so that the checks at the end compare against settled state.
  driver::StartRequest good;
  good.set_request("a");
  good.set_config(R"({"tables":[{"id":"t1","devices":[{"id":"d1"}]}]})");
  ASSERT_TRUE(manager_->start.Send(good));
  ASSERT_EQ(manager_->start.Answers(1).size(), 1u);

  driver::StartRequest bad;
  bad.set_request("b");
  // "tables" has the wrong type while "debug" is fine. Applying members one at a time as they
  // decode would already have raised the level to 5, so the level check below shows that nothing
  // is applied until the document has decoded.
  bad.set_config(R"({"debug":true,"tables":"oops"})");
  ASSERT_TRUE(manager_->start.Send(bad));
  auto answers = manager_->start.Answers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].request(), "b");
  nlohmann::json env = Envelope(answers[1].message());
  EXPECT_EQ(env["code"], 400);
  EXPECT_FALSE(env["error"].get<std::string>().empty());
  EXPECT_TRUE(env["result"].is_null());

  EXPECT_EQ(driver_->calls().size(), 1u) << "the driver never sees the bad configuration";
  EXPECT_FALSE(logger::IsLevelEnabled(5)) << "the level stays as it was";
  EXPECT_EQ(client_->tables().TableOf("d1"), "t1") << "the tables stay as they were";
}

TEST_F(LinkTest, RunAnswersEachRequestWhenItsHandlerFinishes) {
  std::promise<void> release_first;
  std::shared_future<void> first_released = release_first.get_future().share();
  driver_->on_run = [&](const CallContext& ctx, const entity::Command& c, nlohmann::json* result) {
    EXPECT_EQ(ctx.Fields().module, "执行指令");
    EXPECT_EQ(ctx.Fields().table, c.table);
    EXPECT_EQ(ctx.Fields().table_data, c.id);
    // Request 1 is held here until the test has seen the answers to 2 and 3. If the link ran a
    // stream's requests one after another, Answers(2) below would come back short.
    if (c.serial_no == "1") first_released.wait();
    *result = {{"serial", c.serial_no}};
    return Error();
  };
  Connect();
  for (const char* n : {"1", "2", "3"}) {
    driver::RunRequest r;
    r.set_request(std::string("req-") + n);
    r.set_tableid("t1");
    r.set_id("d1");
    r.set_serialno(n);
    r.set_command(R"({"cmd":"on"})");
    ASSERT_TRUE(manager_->run.Send(r));
  }
  auto early = manager_->run.Answers(2);
  ASSERT_EQ(early.size(), 2u) << "the slow first request must not hold up the others";
  release_first.set_value();
  auto answers = manager_->run.Answers(3);
  ASSERT_EQ(answers.size(), 3u);
  // Answers arrive in the order the handlers finish, not the order of sending, so req-1 is the
  // third. The request id is what pairs an answer with its question: substr(4) cuts "req-" and
  // leaves the serial number.
  EXPECT_EQ(answers[2].request(), "req-1");
  EXPECT_EQ(answers[2].message(), R"({"code":200,"error":"","result":{"serial":"1"}})");
  for (const auto& a : answers) {
    EXPECT_EQ(Envelope(a.message())["result"]["serial"], a.request().substr(4));
  }
  EXPECT_EQ(Logged(R"(执行指令: 设备表=t1,设备=d1,指令={"cmd":"on"})").size(), 3u);
}

TEST_F(LinkTest, FailingOrThrowingDriverAnswersCode400AndStreamGoesOn) {
  // The result is filled before the outcome is decided. The expected answers show that a failing
  // call drops it and sends null, while the successful one sends "partial".
  driver_->on_run = [](const CallContext&, const entity::Command& c,
                       nlohmann::json* result) -> Error {
    *result = "partial";
    if (c.serial_no == "err") return Error::New("设备不在线");
    // Two kinds of throw are covered: a std::exception, whose what() becomes the error text, and a
    // bare C string, which a handler for std::exception alone would let through.
    if (c.serial_no == "throw") throw std::runtime_error("脚本崩溃");
    if (c.serial_no == "throw-text") throw "bare text";
    return Error();
  };
  Connect();
  struct Case {
    const char* serial;
    std::string want;
  };
  const Case cases[] = {
      {"err", R"({"code":400,"error":"设备不在线","result":null})"},
      {"throw", R"({"code":400,"error":"脚本崩溃","result":null})"},
      {"throw-text", R"({"code":400,"error":"bare text","result":null})"},
      {"ok", R"({"code":200,"error":"","result":"partial"})"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    driver::RunRequest r;
    r.set_request(c.serial);
    r.set_serialno(c.serial);
    ASSERT_TRUE(manager_->run.Send(r));
    // Answers accumulate over the life of the stream, so the loop asks for one more each time and
    // finds the newest at the back. Sending the next request after that keeps the order fixed.
    auto answers = manager_->run.Answers(++n);
    ASSERT_EQ(answers.size(), n) << c.serial;
    EXPECT_EQ(answers.back().request(), c.serial);
    EXPECT_EQ(answers.back().message(), c.want) << c.serial;
  }
  EXPECT_EQ(manager_->run.opens(), 1) << "the stream kept serving";
}

TEST_F(LinkTest, EveryStreamReachesItsDriverOperation) {
  driver_->on_schema = [](std::string* s) {
    *s = R"({"type":"object"})";
    return Error();
  };
  testing::FakeDriver* fake = driver_.get();
  HeaderMap seen;
  driver_->on_http_proxy = [&](const std::string&, const HeaderMap& h, const std::string& data,
                               nlohmann::json* result) {
    seen = h;
    *result = data;
    return Error();
  };
  Connect();

  driver::SchemaRequest schema;
  schema.set_request("s");
  ASSERT_TRUE(manager_->schema.Send(schema));
  auto schema_answer = manager_->schema.Answers(1).at(0);
  nlohmann::json env = Envelope(schema_answer.message());
  // The schema travels as a JSON string inside the envelope, not as a nested object, so it takes a
  // second parse to reach "type".
  ASSERT_TRUE(env["result"].is_string());
  EXPECT_EQ(nlohmann::json::parse(env["result"].get<std::string>())["type"], "object");

  driver::RunRequest tag;
  tag.set_request("w");
  tag.set_tableid("t1");
  tag.set_id("d1");
  tag.set_command("c");
  ASSERT_TRUE(manager_->write_tag.Send(tag));
  EXPECT_EQ(manager_->write_tag.Answers(1).at(0).message(),
            R"({"code":200,"error":"","result":{"ok":true}})");

  driver::BatchRunRequest batch;
  batch.set_request("b");
  batch.set_tableid("t1");
  batch.add_id("d1");
  batch.add_id("d2");
  batch.set_serialno("n1");
  batch.set_command("c");
  ASSERT_TRUE(manager_->batch_run.Send(batch));
  EXPECT_EQ(manager_->batch_run.Answers(1).at(0).message(),
            R"({"code":200,"error":"","result":2})");
  EXPECT_TRUE(WaitLogged("批量执行指令: 设备表=t1,设备=[d1 d2],指令=c"));

  driver::Debug debug;
  debug.set_request("d");
  debug.set_data("payload");
  ASSERT_TRUE(manager_->debug.Send(debug));
  // Debug and HTTP proxy answers carry the envelope in data(), whereas the answers of the other
  // five streams use message().
  auto debug_answer = manager_->debug.Answers(1).at(0);
  EXPECT_EQ(debug_answer.request(), "d");
  EXPECT_EQ(debug_answer.data(), R"({"code":400,"error":"调试不支持","result":null})");

  driver::HttpProxyRequest proxy;
  proxy.set_request("h1");
  proxy.set_type("query");
  proxy.set_headers(R"({"X-A":["1","2"]})");
  proxy.set_data("body");
  ASSERT_TRUE(manager_->http_proxy.Send(proxy));
  EXPECT_EQ(manager_->http_proxy.Answers(1).at(0).data(),
            R"({"code":200,"error":"","result":"body"})");
  EXPECT_EQ(seen, (HeaderMap{{"X-A", {"1", "2"}}}));

  proxy.set_request("h2");
  proxy.set_headers("");
  ASSERT_TRUE(manager_->http_proxy.Send(proxy));
  // The second answer is awaited before `seen` is read, because the handler fills it before it
  // answers. X-A from the first request would still be there if the empty header text had not been
  // passed on as an empty map.
  ASSERT_EQ(manager_->http_proxy.Answers(2).size(), 2u);
  EXPECT_TRUE(seen.empty()) << "empty headers mean no headers";

  std::vector<std::string> want = {"Schema",        "WriteTag:t1:d1:c", "BatchRun:t1:d1,d2:n1:c",
                                   "Debug:payload", "HttpProxy:query",  "HttpProxy:query"};
  EXPECT_EQ(fake->calls(), want);
  EXPECT_EQ(fake->foreign_apps(), 0);
}

TEST_F(LinkTest, BadProxyHeadersAreRefusedWithoutCallingTheDriver) {
  Connect();
  driver::HttpProxyRequest proxy;
  proxy.set_request("h");
  proxy.set_headers("{not json");
  ASSERT_TRUE(manager_->http_proxy.Send(proxy));
  nlohmann::json env = Envelope(manager_->http_proxy.Answers(1).at(0).data());
  EXPECT_EQ(env["code"], 400);
  EXPECT_EQ(env["error"].get<std::string>().rfind("httpProxy流错误:", 0), 0u) << env;
  EXPECT_TRUE(env["result"].is_null());
  EXPECT_TRUE(driver_->calls().empty());
}

TEST_F(LinkTest, StreamEndedByManagerIsLoggedAndReopened) {
  Connect();
  manager_->debug.EndAfterNextAnswer();
  driver::Debug debug;
  debug.set_request("d");
  ASSERT_TRUE(manager_->debug.Send(debug));
  ASSERT_TRUE(WaitLogged("调试: stream创建错误"));
  EXPECT_EQ(Logged("调试: stream创建错误").at(0)["detail"], "EOF");
  EXPECT_EQ(Logged("调试: stream创建错误").at(0)["level"], "ERROR");
  EXPECT_TRUE(Logged("调试: stream关闭错误").empty()) << "a normal end is not a close failure";
  // One open came from Connect, so the second is the reopening. Checking open() alone could be
  // satisfied by the old stream before its end is noticed.
  ASSERT_TRUE(WaitFor([&] { return manager_->debug.opens() >= 2 && manager_->debug.open(); }));
  EXPECT_TRUE(WaitFor([&] { return client_->StreamCount() == 7; }));
}

TEST_F(LinkTest, HealthAnswersThatKeepTheConnection) {
  driver::HealthCheckResponse answer;
  answer.set_status(driver::HealthCheckResponse::SERVING);
  auto* e = answer.add_errors();
  e->set_code(driver::Error::Start);
  e->set_message("启动失败");
  manager_->SetHealth(answer);
  Connect();
  ASSERT_TRUE(WaitLogged("健康检查: code=Start,错误=启动失败"));
  EXPECT_EQ(Logged("健康检查: code=Start,错误=启动失败").at(0)["module"], "健康检查");
  ASSERT_TRUE(WaitLogged("健康检查: 找到流数量=7"));

  driver::HealthCheckResponse not_serving;
  not_serving.set_status(driver::HealthCheckResponse::NOT_SERVING);
  manager_->SetHealth(not_serving);
  // The count is taken after the answer changes, and five further calls must follow, so the link
  // has met NOT_SERVING several times before the test checks that it did not reconnect.
  int calls = manager_->health_calls();
  ASSERT_TRUE(WaitFor([&] { return manager_->health_calls() >= calls + 5; }));
  EXPECT_EQ(Logged("健康检查: 启动").size(), 1u) << "no reconnection";
  EXPECT_EQ(manager_->StreamOpens(), 7);
}

TEST_F(LinkTest, UnknownServiceRebuildsTheConnection) {
  Connect();
  driver::HealthCheckResponse unknown;
  unknown.set_status(driver::HealthCheckResponse::SERVICE_UNKNOWN);
  manager_->SetHealth(unknown);
  // The switch back to SERVING waits for this record. Done sooner, the link might miss
  // SERVICE_UNKNOWN altogether; left undone, a rebuilt connection would meet the same answer
  // again.
  ASSERT_TRUE(WaitLogged("健康检查: 服务端未找到本驱动服务"));
  driver::HealthCheckResponse serving;
  serving.set_status(driver::HealthCheckResponse::SERVING);
  manager_->SetHealth(serving);
  // Seven streams from Connect and seven from the rebuilt connection make 14. More are possible,
  // because the link may rebuild again before it sees the restored answer.
  ASSERT_TRUE(WaitFor([&] { return manager_->StreamOpens() >= 14; }));
  EXPECT_GE(Logged("健康检查: 启动").size(), 2u);
  EXPECT_TRUE(WaitFor([&] { return manager_->OpenStreams() == 7; }));
}

TEST_F(LinkTest, UnreachableManagerIsRetriedThenReconnected) {
  config_.driver_grpc.health.retry = 1;
  Connect();
  // Read while the manager exists; the replacement has to listen on the same port, as the link's
  // configuration does not change.
  int port = manager_->port();
  manager_.reset();

  ASSERT_TRUE(WaitLogged("健康检查: 健康检查第 2 次错误"));
  nlohmann::json first = Logged("健康检查: 健康检查第 1 次错误").at(0);
  EXPECT_EQ(first["level"], "ERROR");
  EXPECT_EQ(first["module"], "健康检查");
  EXPECT_NE(first["detail"].get<std::string>().find("rpc error: code = "), std::string::npos);
  // Two such records are awaited, the first from Connect and the second from the reconnection. The
  // text spells out the configuration, with durations as 2s, 50ms and 20s, so changing a value in
  // SetUp changes this string.
  ASSERT_TRUE(WaitLogged("连接driver: 配置={Host:127.0.0.1 Port:" + std::to_string(port) +
                             " Health:{RequestTime:2s Retry:1} WaitTime:50ms Timeout:20s Limit:4}",
                         2));

  // The manager comes back on the same address: every stream is open again.
  manager_ = std::make_unique<FakeManager>();
  driver::HealthCheckResponse serving;
  serving.set_status(driver::HealthCheckResponse::SERVING);
  manager_->SetHealth(serving);
  ASSERT_TRUE(manager_->Listen(port));
  EXPECT_TRUE(WaitFor([&] { return manager_->OpenStreams() == 7; }));
  EXPECT_TRUE(WaitFor([&] { return client_->StreamCount() == 7; }));
}

TEST_F(LinkTest, StopEndsTheLinkAndClosesTheStreams) {
  Connect();
  client_->Stop();
  // Checked without waiting: the streams must be gone by the time Stop returns. The manager learns
  // of it over the network, so its own count is polled below.
  EXPECT_EQ(client_->StreamCount(), 0);
  EXPECT_EQ(Logged("停止驱动管理连接").size(), 1u);
  EXPECT_EQ(Logged("健康检查: 停止").size(), 1u);
  EXPECT_EQ(Logged("通过上下文关闭stream检查").size(), 7u);
  EXPECT_TRUE(WaitFor([&] { return manager_->OpenStreams() == 0; }));
  int opens = manager_->StreamOpens();
  int calls = manager_->health_calls();
  // 200 ms is four times the configured wait time of 50 ms, long enough for a leftover retry or
  // health check at that pace to show in the counts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(manager_->StreamOpens(), opens) << "nothing reopens after Stop";
  EXPECT_EQ(manager_->health_calls(), calls);

  // Calls on the closed connection fail instead of reaching the manager.
  entity::Log l{"n1", "Success", 1, "ok"};
  EXPECT_TRUE(client_->RunLog(CallContext(), l));
  client_->Stop();  // a second stop does nothing
}

TEST_F(LinkTest, ManagerCallsCheckTheirInputAndReadTheAnswer) {
  NullApp app;
  ManagerLink idle(&config_, &app, driver_);
  entity::Log l{"n1", "Success", 1, ""};
  EXPECT_TRUE(idle.RunLog(CallContext(), l)) << "no connection yet";

  Connect();
  CallContext ctx;
  driver::Response ok;
  ok.set_status(true);
  ok.set_result(R"({"id":"d1","name":"泵<1>"})");
  manager_->SetResponse(ok);

  EXPECT_EQ(client_->RunLog(ctx, entity::Log{"", "Failure", 1, "x"}).Text(), "流水号为空");
  for (entity::Event bad :
       {entity::Event{"", "d", "e"}, entity::Event{"t", "", "e"}, entity::Event{"t", "d", ""}}) {
    EXPECT_EQ(client_->WriteEvent(ctx, bad).Text(), "表、设备或事件ID为空");
  }
  EXPECT_EQ(client_->UpdateTableData(ctx, "", "r", {}, nullptr).Text(), "表或记录id为空");
  EXPECT_EQ(client_->UpdateTableData(ctx, "t", "", {}, nullptr).Text(), "表或记录id为空");
  // The cast picks the overload that stores plain JSON; another, used in ManagerCallResultRules,
  // takes a decoding function.
  EXPECT_EQ(client_->FindDevice(ctx, "t", "", static_cast<nlohmann::json*>(nullptr)).Text(),
            "设备ID为空");
  EXPECT_TRUE(manager_->unary_calls().empty()) << "failed checks send nothing";

  ASSERT_FALSE(client_->RunLog(ctx, entity::Log{"n1", "Failure", 1700000000123, "超时 <x>"}));
  ASSERT_FALSE(
      client_->WriteEvent(ctx, entity::Event{"t1", "d1", "e1", 42, {{"b", 1}, {"a", "x"}}}));
  nlohmann::json updated;
  ASSERT_FALSE(client_->UpdateTableData(ctx, "t1", "r1", {{"z", 1}, {"a", true}}, &updated));
  EXPECT_EQ(updated["name"], "泵<1>");
  nlohmann::json device;
  ASSERT_FALSE(client_->FindDevice(ctx, "", "d1", &device));
  EXPECT_EQ(device["id"], "d1");

  auto calls = manager_->unary_calls();
  ASSERT_EQ(calls.size(), 4u);
  auto request = [&](size_t i) {
    driver::Request r;
    EXPECT_TRUE(r.ParseFromString(calls[i].second));
    EXPECT_EQ(r.project(), "p1");
    return r.data();
  };
  EXPECT_EQ(calls[0].first, "CommandLog");
  EXPECT_EQ(
      request(0),
      R"({"serialNo":"n1","status":"Failure","time":1700000000123,"desc":"超时 \u003cx\u003e"})");
  EXPECT_EQ(calls[1].first, "Event");
  // The outer members keep a fixed order, but the keys inside "data" are sorted: b and a were
  // given, a and b are sent.
  EXPECT_EQ(request(1),
            R"({"table":"t1","id":"d1","eventId":"e1","time":42,"data":{"a":"x","b":1}})");
  EXPECT_EQ(calls[2].first, "UpdateTableData");
  EXPECT_EQ(request(2), R"({"table":"t1","id":"r1","data":{"a":true,"z":1}})");
  EXPECT_EQ(calls[3].first, "FindTableData");
  // The lookup has its own message with separate fields; the three calls before it share
  // driver::Request and pack their content as JSON in data().
  driver::TableDataRequest find;
  ASSERT_TRUE(find.ParseFromString(calls[3].second));
  EXPECT_EQ(find.projectid(), "p1");
  EXPECT_EQ(find.service(), "s1");
  EXPECT_EQ(find.driverid(), "tcp-client-driver");
  EXPECT_EQ(find.tableid(), "") << "an empty table is sent as it is";
  EXPECT_EQ(find.tabledataid(), "d1");
}

TEST_F(LinkTest, ManagerCallResultRules) {
  Connect();
  CallContext ctx;
  driver::Response refused;
  refused.set_status(false);
  // A refusal's text becomes the error unchanged; the trailing space would reveal any trimming.
  refused.set_info("设备 d1 不存在 ");
  manager_->SetResponse(refused);
  nlohmann::json out;
  EXPECT_EQ(client_->RunLog(ctx, entity::Log{"n1"}).Text(), "设备 d1 不存在 ");
  EXPECT_EQ(client_->WriteEvent(ctx, entity::Event{"t", "d", "e"}).Text(), "设备 d1 不存在 ");
  EXPECT_EQ(client_->UpdateTableData(ctx, "t", "r", {}, &out).Text(), "设备 d1 不存在 ");
  EXPECT_EQ(client_->FindDevice(ctx, "t", "d1", &out).Text(), "设备 d1 不存在 ");

  driver::Response garbled;
  garbled.set_status(true);
  garbled.set_result("not json");
  manager_->SetResponse(garbled);
  // The same bad answer is reported in two ways. UpdateTableData returns the decoder's error
  // itself, starting with "json: ", while FindDevice puts a prefix in front and keeps the
  // decoder's error as its cause.
  Error update = client_->UpdateTableData(ctx, "t", "r", {}, &out);
  EXPECT_TRUE(update);
  EXPECT_EQ(update.Text().rfind("json: ", 0), 0u) << update.Text();
  Error find = client_->FindDevice(ctx, "t", "d1", &out);
  EXPECT_EQ(find.Text(), "解析请求结果错误: " + find.Cause().Text());
  EXPECT_TRUE(find.Cause());

  // Decoding into the caller's own structure.
  garbled.set_result(R"({"id":"d1","port":1.5})");
  manager_->SetResponse(garbled);
  int port = 0;
  // 1.5 does not fit an int and must be refused; cutting it down to 1 would hide a wrong value.
  Error typed = client_->FindDevice(ctx, "t", "d1",
                                    [&](ValueReader v) { v.Object().Integer("port", &port); });
  EXPECT_EQ(typed.Text().rfind("解析请求结果错误: json: cannot unmarshal number 1.5", 0), 0u)
      << typed.Text();

  // The caller's context bounds the call.
  auto [cancelled, cancel] = ctx.WithCancel();
  // The manager's answer still has a true status, so the error can only come from the cancelled
  // context.
  cancel();
  EXPECT_TRUE(client_->RunLog(cancelled, entity::Log{"n1"}));
}

// The driver's own calls are bounded by the request time limit even when the caller gives none:
// a manager that never answers holds no caller for good.
TEST_F(LinkTest, TheDriversOwnCallsEndAtTheRequestTimeLimit) {
  Connect();
  // Shortened after Connect, which works because the link holds a pointer to config_ and reads the
  // limit when a call is made.
  config_.driver_grpc.timeout = 300ms;
  manager_->unary_delay = 2s;
  nlohmann::json out;
  const auto t0 = std::chrono::steady_clock::now();
  Error run_log = client_->RunLog(CallContext(), entity::Log{"n1"});
  Error find = client_->FindDevice(CallContext(), "t", "d1", &out);
  // Two calls ended at 300 ms each take about 600 ms. A single one that waited for the delayed
  // answer would take 2 s, so 1500 ms separates the two outcomes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(run_log);
  EXPECT_TRUE(find);
  EXPECT_NE(run_log.Text().find("Deadline Exceeded"), std::string::npos) << run_log.Text();
  manager_->unary_delay = 0ms;
}

}  // namespace
}  // namespace tcd::link
