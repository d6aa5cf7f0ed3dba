/*
 * Runs the client built by NewClient against FakePlatform servers that are registered in a real
 * etcd, so instance lookup, token fetching and table calls are exercised together. A test
 * registers instances with StartInstance, adjusts the value from Settings, builds the client with
 * Create and then checks both the returned error text and the calls each fake recorded. The
 * generated run name goes into the registry keys and the default instance filter, which keeps a
 * run apart from other records in the same etcd. Time for token expiry comes from the fixture's
 * counter instead of the system clock.
 */
#include "apiclient/api_client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/apiclient/fake_platform.h"
#include "tests/apiclient/test_etcd.h"
#include "tests/sdk/conn/mq/mqtt/tcp_proxy.h"

namespace tcd::apiclient {
namespace {

using nlohmann::json;

using testing::FakePlatform;

class ApiClientTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and a failed ASSERT both return from here, yet TearDown still runs. run_ is
  // therefore set last: it stays empty unless the etcd client was made.
  void SetUp() override {
    if (testing::EtcdEndpoint().empty()) GTEST_SKIP() << "TCD_TEST_ETCD_ENDPOINT is not set";
    EtcdSettings es;
    es.endpoints = {testing::EtcdEndpoint()};
    ASSERT_FALSE(NewEtcdClient(es, &etcd_));
    run_ = testing::UniqueName();
  }
  void TearDown() override {
    // close_ is empty when no client was created. TokenFailuresFailTheCallWithTheirText has
    // already called it by the time it gets here, so closing twice must be harmless.
    if (close_) close_();
    client_.reset();
    // With an empty run_ the prefixes below would cover the records of every core and spm instance
    // in that etcd. A test that registers another service needs a delete of its own here.
    if (!run_.empty()) {
      testing::EtcdDeletePrefix("/microservices/core/" + run_);
      testing::EtcdDeletePrefix("/microservices/spm/" + run_);
    }
  }

  FakePlatform& StartInstance(const std::string& service, const std::string& id,
                              const std::map<std::string, std::string>& metadata) {
    // Held by pointer so that the returned reference stays valid when later instances make the
    // vector grow.
    servers_.push_back(std::make_unique<FakePlatform>());
    FakePlatform& s = *servers_.back();
    EXPECT_TRUE(testing::EtcdPut("/microservices/" + service + "/" + run_ + "-" + id,
                                 s.RegistryRecord(service, id, metadata).dump()));
    return s;
  }

  // Settings whose instance filter admits only the instances this test registers.
  GrpcClientSettings Settings(const std::string& type = "project") {
    GrpcClientSettings s;
    s.etcd_config = "/tcdtest/" + run_ + "/none.json";
    s.metadata = {{"run", run_}};
    s.type = type;
    s.project_id = "p1";
    s.ak = "ak1";
    s.sk = "sk1";
    return s;
  }
  std::map<std::string, std::string> Mine() { return {{"run", run_}}; }

  // An ASSERT that fails in here leaves only this helper, not the test that called it.
  void Create(const GrpcClientSettings& s) {
    ApiClientOptions options;
    options.environment = std::vector<std::string>{};
    // Reads now_ afresh on each call, so a test moves the client's time by assigning now_, without
    // building a new client.
    options.now_unix = [this] { return now_.load(); };
    json tree = json::object();
    ASSERT_FALSE(NewClient(*etcd_, s, &tree, &client_, &close_, options));
  }

  // Success, or the error's text.
  std::string Query(const CallContext& ctx = CallContext()) { return QueryError(ctx).Text(); }
  // Returns the error itself for tests that need to check that there is one; the rows are dropped
  // and the count is not asked for.
  Error QueryError(const CallContext& ctx = CallContext()) {
    std::vector<json> rows;
    return client_->QueryTableData(ctx, "p1", "t1", json{{"name", "a"}}, &rows, nullptr);
  }

  std::shared_ptr<EtcdClient> etcd_;
  std::string run_;
  std::vector<std::unique_ptr<FakePlatform>> servers_;
  std::shared_ptr<ApiClient> client_;
  std::function<void()> close_;
  // Starts 100 seconds short of 1000, the expiry of the tokens the fake hands out.
  std::atomic<int64_t> now_{900};
};

// Of the three, zoned does match the filter's env but has a zone key the filter lacks, and bare
// has no metadata; neither may be called.
TEST_F(ApiClientTest, OnlyInstancesWhoseMetadataTheFilterHoldsReceiveCalls) {
  FakePlatform& first = StartInstance("core", "1", {{"env", run_}});
  FakePlatform& zoned = StartInstance("core", "2", {{"env", run_}, {"zone", "z"}});
  FakePlatform& bare = StartInstance("core", "3", {});
  GrpcClientSettings s = Settings();
  // No instance has this value, so the calls below can succeed only if the core filter takes its
  // place.
  s.metadata = {{"env", "other"}};
  // The per-service filter replaces the common one.
  s.services["core"].metadata = {{"env", run_}};
  Create(s);
  CallContext ctx = CallContext().WithMetadata("Authorization", "preset");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Query(ctx), "");
  EXPECT_EQ(first.Calls("Query").size(), 4u);
  EXPECT_TRUE(zoned.Calls().empty());
  EXPECT_TRUE(bare.Calls().empty());
  // A caller's own authorization is kept and no token is fetched.
  EXPECT_EQ(first.Calls("Query")[0].authorization, "preset");
  EXPECT_TRUE(first.Calls("GetToken").empty());

  // An instance registered later is found through the watch and shares the calls.
  FakePlatform& later = StartInstance("core", "4", {{"env", run_}});
  // Calls are spread over both instances, so one query may miss the new one. Allows up to 200 × 20
  // ms, about 4 seconds, for the watch to deliver it.
  for (int i = 0; i < 200 && later.Calls("Query").empty(); ++i) {
    ASSERT_EQ(Query(ctx), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(later.Calls("Query").empty());
}

TEST_F(ApiClientTest, NoInstancePassingTheFilterFailsTheCall) {
  StartInstance("core", "1", {{"run", "someone-else"}});
  Create(Settings());
  // The preset authorization avoids a token fetch, so the error comes from the table call itself.
  Error err = QueryError(CallContext().WithMetadata("authorization", "x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("请求错误, rpc error: code = Unavailable", 0), 0u) << err.Text();
}

TEST_F(ApiClientTest, ProjectTokenIsFetchedOnceAndRenewedAfterExpiry) {
  FakePlatform& core = StartInstance("core", "1", Mine());
  Create(Settings("project"));
  ASSERT_EQ(Query(), "");
  ASSERT_EQ(Query(), "");
  // One second before expiry the first token must still be in use; at exactly 1000 it no longer
  // is.
  now_ = 999;
  ASSERT_EQ(Query(), "");
  auto tokens = core.Calls("GetToken");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].body, "ak1/sk1");
  EXPECT_EQ(tokens[0].project, "p1");
  EXPECT_EQ(tokens[0].authorization, "");
  for (const auto& q : core.Calls("Query")) EXPECT_EQ(q.authorization, "tok-1");

  now_ = 1000;  // the token's expiresAt
  ASSERT_EQ(Query(), "");
  EXPECT_EQ(core.Calls("GetToken").size(), 2u);
  EXPECT_EQ(core.Calls("Query").back().authorization, "tok-2");
}

// Only the token request goes to spm, and without a project; the query still goes to core.
TEST_F(ApiClientTest, TenantTokenComesFromSpm) {
  FakePlatform& core = StartInstance("core", "1", Mine());
  FakePlatform& spm = StartInstance("spm", "1", Mine());
  Create(Settings("tenant"));
  ASSERT_EQ(Query(), "");
  ASSERT_EQ(spm.Calls("GetToken").size(), 1u);
  EXPECT_EQ(spm.Calls("GetToken")[0].project, "");
  EXPECT_TRUE(core.Calls("GetToken").empty());
  EXPECT_EQ(core.Calls("Query")[0].authorization, "tok-1");
}

TEST_F(ApiClientTest, TokenFailuresFailTheCallWithTheirText) {
  api::Response refused;
  refused.set_status(false);
  refused.set_info("i");
  refused.set_detail("d");
  api::Response garbled;
  garbled.set_status(true);
  garbled.set_result("[1]");
  struct Case {
    std::string type;
    std::optional<api::Response> answer;
    std::string want;
  };
  const Case cases[] = {
      {"other", std::nullopt, "请求错误, 未知ak、sk类型"},
      {"", std::nullopt, "请求错误, 未知ak、sk类型"},
      {"project", refused, "请求错误, 响应token不成功, i d"},
      {"project", garbled, "请求错误, 解析 token 请求结果错误, "},
  };
  // Closing the client and deleting the key at the end of each round leaves the next client just
  // its own core, not one with the previous answer.
  for (const auto& c : cases) {
    FakePlatform& core = StartInstance("core", "x" + std::to_string(servers_.size()), Mine());
    core.token_answer = c.answer;
    Create(Settings(c.type));
    Error err = QueryError();
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
    EXPECT_TRUE(core.Calls("Query").empty());
    close_();
    testing::EtcdDeletePrefix("/microservices/core/" + run_);
  }
}

TEST_F(ApiClientTest, EveryCallCarriesTheDeadlineAndEndsWithIt) {
  FakePlatform& core = StartInstance("core", "1", Mine());
  GrpcClientSettings s = Settings();
  // Zero selects the default timeout, which the bounds below place near 120 seconds.
  s.timeout = 0;
  Create(s);
  CallContext ctx = CallContext().WithMetadata("authorization", "x");
  ASSERT_EQ(Query(ctx), "");
  double left = core.Calls("Query")[0].deadline_seconds;
  EXPECT_GT(left, 100);
  // The wire carries the timeout rounded up to whole seconds.
  EXPECT_LE(left, 121.5);

  s.timeout = 1;
  Create(s);
  // The server now holds the call, so only the one-second deadline can end it.
  core.hold_until_cancelled = true;
  Error err = QueryError(ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("DeadlineExceeded"), std::string::npos) << err.Text();
}

// etcd reached through a relay that the test takes away: the service cannot be found, and each
// call still ends with its own deadline, the callers waiting for the first one included.
TEST_F(ApiClientTest, CallsEndWithTheirDeadlineWhileEtcdIsDown) {
  const std::string endpoint = testing::EtcdEndpoint();
  // The endpoint must be plain host:port, since everything before the last colon is taken as the
  // host.
  const auto colon = endpoint.rfind(':');
  auto relay = std::make_unique<testing::TcpProxy>(endpoint.substr(0, colon),
                                                   std::stoi(endpoint.substr(colon + 1)));
  EtcdSettings es;
  es.endpoints = {"127.0.0.1:" + std::to_string(relay->port())};
  // Only the client under test goes through the relay. StartInstance does not use etcd_, so the
  // instance is registered but cannot be looked up once the relay is gone.
  ASSERT_FALSE(NewEtcdClient(es, &etcd_));
  StartInstance("core", "1", Mine());
  Create(Settings());
  relay.reset();

  CallContext base = CallContext().WithMetadata("authorization", "x");
  auto [ctx, cancel] = base.WithTimeout(std::chrono::milliseconds(800));
  std::vector<std::thread> callers;
  std::vector<std::string> errors(3);
  std::vector<std::chrono::steady_clock::duration> took(3);
  for (size_t i = 0; i < errors.size(); ++i) {
    // Each thread writes only its own slot, and the slots are read after the join, so no lock is
    // needed.
    callers.emplace_back([&, i] {
      const auto t0 = std::chrono::steady_clock::now();
      errors[i] = QueryError(ctx).Text();
      took[i] = std::chrono::steady_clock::now() - t0;
    });
  }
  for (auto& t : callers) t.join();
  // Cancelled only after the join, so that the calls end by the 800 ms deadline and not by this.
  cancel();
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_NE(errors[i].find("grpc.Dial error: "), std::string::npos) << errors[i];
    EXPECT_LT(took[i], std::chrono::seconds(3));
  }
}

TEST_F(ApiClientTest, MessagesAboveTheLimitAreRefused) {
  StartInstance("core", "1", Mine());
  GrpcClientSettings s = Settings();
  s.limit = 1;
  Create(s);
  std::vector<json> rows;
  // 2 << 20 is 2,097,152 bytes, above the limit of 1 set here.
  Error err = client_->QueryTableData(CallContext().WithMetadata("authorization", "x"), "p1", "t",
                                      json{{"big", std::string(2 << 20, 'a')}}, &rows, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("ResourceExhausted"), std::string::npos) << err.Text();
}

TEST_F(ApiClientTest, TableDataCallsSendProjectAndDecodeAnswers) {
  FakePlatform& core = StartInstance("core", "1", Mine());
  Create(Settings());
  CallContext ctx = CallContext().WithMetadata("authorization", "x");

  core.table_answer.set_status(true);
  core.table_answer.set_result(R"([{"a": 1}, {"b": "<"}])");
  core.table_answer.set_count(7);
  std::vector<json> rows;
  int64_t count = 0;
  ASSERT_FALSE(client_->QueryTableData(ctx, "", "t1", json{{"name", "<a>"}}, &rows, &count));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["b"], "<");
  EXPECT_EQ(count, 7);
  auto q = core.Calls("Query").back();
  EXPECT_EQ(q.table, "t1");
  EXPECT_EQ(q.body, R"({"name":"\u003ca\u003e"})");
  EXPECT_EQ(q.project, "default");

  core.table_answer.set_result(R"({"InsertedID": "r1"})");
  json out;
  ASSERT_FALSE(client_->CreateTableData(ctx, "p9", "t1", json{{"x", 1}}, &out));
  EXPECT_EQ(out["InsertedID"], "r1");
  EXPECT_EQ(core.Calls("Create").back().project, "p9");
  ASSERT_FALSE(client_->UpdateTableData(ctx, "p9", "t1", "5", json{{"x", 2}}, &out));
  EXPECT_EQ(core.Calls("Update").back().body, R"(5:{"x":2})");

  core.table_answer.clear_result();
  Error err = client_->DeleteTableData(ctx, "p9", "t1", "5", &out);
  EXPECT_EQ(err.Text(), "解析请求结果错误, unexpected end of JSON input");
  // Valid JSON, but the rows must be objects, so a bare number in the array is a decoding error.
  core.table_answer.set_result("[1]");
  err = client_->QueryTableData(ctx, "p9", "t1", json::object(), &rows, nullptr);
  EXPECT_EQ(err.Text().rfind("解析请求结果错误, ", 0), 0u) << err.Text();

  // The result is still "[1]", yet the error is about the status, which is therefore looked at
  // before the result.
  core.table_answer.set_status(false);
  core.table_answer.set_detail("d");
  err = client_->DeleteTableData(ctx, "p9", "t1", "5", &out);
  EXPECT_EQ(err.Text(), "响应不成功, d");

  size_t before = core.Calls().size();
  EXPECT_EQ(client_->QueryTableData(ctx, "p", "", json::object(), &rows, nullptr).Text(), "表为空");
  EXPECT_EQ(client_->CreateTableData(ctx, "p", "t", json(), &out).Text(), "插入数据为空");
  // Both id and data are missing and the data is reported, so it is checked first. Null counts as
  // no data, while the empty object on the next line passes and leaves the id to be reported.
  EXPECT_EQ(client_->UpdateTableData(ctx, "p", "t", "", json(), &out).Text(), "更新数据为空");
  EXPECT_EQ(client_->UpdateTableData(ctx, "p", "t", "", json::object(), &out).Text(), "id为空");
  EXPECT_EQ(client_->DeleteTableData(ctx, "p", "t", "", &out).Text(), "id为空");
  // The refused arguments never reached the server.
  EXPECT_EQ(core.Calls().size(), before);
}

}  // namespace
}  // namespace tcd::apiclient
