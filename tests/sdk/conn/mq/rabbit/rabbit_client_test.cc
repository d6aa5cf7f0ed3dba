/*
 * Runs the client that NewMQ builds against a live RabbitMQ broker, whose host and port come from
 * the environment. The exchange travels in the call context's metadata, so a test hands the same
 * context to Consume and Publish to make the two meet. A consumer starts before the messages it
 * should see, and its handler fills a Sink on which the test then waits. For the timeout case a
 * TcpProxy stands between client and broker and stops reading on demand.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sdk/conn/mq/new_mq.h"
#include "tests/sdk/conn/mq/mqtt/tcp_proxy.h"
#include "tests/sdk/conn/mq/test_support.h"

namespace tcd::mq::rabbit {
namespace {

using testing::Sink;
using V = std::vector<std::string>;

class RabbitClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string host = testing::Env("TCD_TEST_RABBIT_HOST");
    std::string port = testing::Env("TCD_TEST_RABBIT_PORT");
    // The skip leaves SetUp here, so std::stoi below never sees an empty port, and the test body
    // does not run.
    if (host.empty() || port.empty()) GTEST_SKIP() << "TCD_TEST_RABBIT_HOST/PORT not set";
    settings_.type = "Rabbit";
    settings_.rabbit.host = host;
    settings_.rabbit.port = std::stoi(port);
    settings_.rabbit.username = "guest";
    settings_.rabbit.password = "guest";
    // The process id and the test name keep runs and tests apart on a shared broker, e.g.
    // "tcd.test.4711.PublishReachesTheBoundQueue".
    exchange_ = "tcd.test." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  MQSettings settings_;
  std::string exchange_;
};

TEST_F(RabbitClientTest, PublishReachesTheBoundQueue) {
  auto [mq, cleanup, err] = NewMQ(settings_);
  ASSERT_TRUE(err.ok()) << err.Text();
  CallContext ctx = CallContext().WithMetadata("exchange", exchange_);
  Sink sink;
  // Consuming comes first: the exchange name is new to the broker, and a publish to an exchange
  // that does not exist is refused.
  ASSERT_TRUE(mq->Consume(ctx, {"data", "*", "t1", "#"}, -1, sink.Handler()).ok());

  // The filter wants t1 as third part, so this message must not arrive; as it is sent first, a
  // leak would show up as got[0].
  EXPECT_TRUE(mq->Publish(ctx, {"data", "p1", "t2", "d1"}, "other table").ok());
  EXPECT_TRUE(mq->Publish(ctx, {"data", "p1", "t1", "d1"}, "{\"v\":1}").ok());
  EXPECT_TRUE(mq->Publish(ctx, {"data", "p2", "t1", "d2"}, "second").ok());

  auto got = sink.WaitFor(2);
  // WaitFor also returns when its time runs out, so the size must be asserted before indexing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, "data.p1.t1.d1");
  EXPECT_EQ(got[0].parts, (V{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(got[0].payload, "{\"v\":1}");
  EXPECT_EQ(got[1].payload, "second");

  EXPECT_TRUE(mq->UnSubscription(ctx, {"data", "*", "t1", "#"}).ok());
  cleanup();
}

TEST_F(RabbitClientTest, ExchangeMustBeNamedAndExist) {
  auto [mq, cleanup, err] = NewMQ(settings_);
  ASSERT_TRUE(err.ok()) << err.Text();
  CallContext none;
  // Both calls fail for want of the same metadata entry, but the consumer's error speaks of a
  // queue.
  EXPECT_EQ(mq->Publish(none, {"data", "p1"}, "x").Text(), "context exchange not found");
  EXPECT_EQ(mq->Consume(none, {"data", "p1"}, -1, [](auto&, auto&, auto&) {}).Text(),
            "context queue not found");

  // A refused message is reported, and the connection stays usable for the next one.
  Error refused = mq->Publish(CallContext().WithMetadata("exchange", exchange_ + ".missing"),
                              {"data", "p1"}, "x");
  // 404 is AMQP's reply code for something not found.
  EXPECT_NE(refused.Text().find("404"), std::string::npos) << refused.Text();

  CallContext ctx = CallContext().WithMetadata("exchange", exchange_);
  Sink sink;
  // The 2 limits how many parts the topic is split into: logs.p1.error arrives as "logs" and
  // "p1.error", while -1 in the test above gave all four parts.
  ASSERT_TRUE(mq->Consume(ctx, {"logs", "#"}, 2, sink.Handler()).ok());
  ASSERT_TRUE(mq->Publish(ctx, {"logs", "p1", "error"}, "after").ok());
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].parts, (V{"logs", "p1.error"}));

  // With mq.rabbit.exchange set, a publish that names no exchange goes there.
  settings_.rabbit.exchange = exchange_;
  auto [configured, cleanup2, err2] = NewMQ(settings_);
  ASSERT_TRUE(err2.ok()) << err2.Text();
  ASSERT_TRUE(configured->Publish(none, {"logs", "p2", "info"}, "configured").ok());
  // The sink still hangs on the first client's consumer, so that client must stay open until here;
  // the count of 2 includes "after".
  got = sink.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].payload, "configured");
  cleanup2();
  cleanup();
}

// A broker that stops answering holds a publish at most mq.timeout; the connection is broken
// then, and later publishes fail at once with the same error.
TEST_F(RabbitClientTest, APublishTheBrokerLeavesUnansweredFailsAtTheTimeout) {
  // The proxy must take the broker's real address before the settings are pointed at the proxy.
  testing::TcpProxy proxy(settings_.rabbit.host, settings_.rabbit.port);
  settings_.rabbit.host = "127.0.0.1";
  settings_.rabbit.port = proxy.port();
  settings_.timeout = std::chrono::seconds(1);
  auto [mq, cleanup, err] = NewMQ(settings_);
  ASSERT_TRUE(err.ok()) << err.Text();
  // RabbitMQ declares amq.topic itself, so no consumer has to run first.
  CallContext ctx = CallContext().WithMetadata("exchange", "amq.topic");
  ASSERT_TRUE(mq->Publish(ctx, {"data", "p1"}, "before").ok());

  proxy.Hold(true);
  const auto start = std::chrono::steady_clock::now();
  Error failed = mq->Publish(ctx, {"data", "p1"}, "held");
  // The bound is well above the one-second timeout, to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(failed.Text(), "request timed out");
  EXPECT_EQ(mq->Publish(ctx, {"data", "p1"}, "later").Text(), "request timed out");
  proxy.Hold(false);
  cleanup();
}

TEST_F(RabbitClientTest, DialFailureIsReported) {
  settings_.rabbit.password = "wrong";
  auto [mq, cleanup, err] = NewMQ(settings_);
  // rfind with position 0 tests for a prefix; the text after it is left open.
  EXPECT_EQ(err.Text().rfind("创建AMQP客户端错误: ", 0), 0u) << err.Text();
  EXPECT_EQ(mq, nullptr);
}

}  // namespace
}  // namespace tcd::mq::rabbit
