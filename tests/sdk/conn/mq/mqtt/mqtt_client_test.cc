#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/conn/mq/new_mq.h"
#include "tests/sdk/conn/mq/mqtt/tcp_proxy.h"
#include "tests/sdk/conn/mq/test_support.h"

namespace tcd {
namespace {

using testing::RecordingObserver;
using testing::Sink;
using V = std::vector<std::string>;

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = testing::Env("TCD_TEST_MQTT_HOST");
    std::string port = testing::Env("TCD_TEST_MQTT_PORT");
    if (host_.empty() || port.empty()) GTEST_SKIP() << "TCD_TEST_MQTT_HOST/PORT not set";
    port_ = std::stoi(port);
    // Topics of this run only: the broker may be shared.
    prefix_ = "tcdtest" + std::to_string(getpid()) +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  MQSettings Settings(int port) const {
    MQSettings s;
    s.type = "mqtt";
    s.mqtt.host = host_;
    s.mqtt.port = port;
    return s;
  }

  std::string host_;
  int port_ = 0;
  std::string prefix_;
};

TEST_F(MqttClientTest, PublishReachesEverySubscriptionWithItsSplit) {
  auto [mq, cleanup, err] = NewMQ(Settings(port_));
  ASSERT_TRUE(err.ok()) << err.Text();
  CallContext ctx;
  Sink all, none, two;
  ASSERT_TRUE(mq->Consume(ctx, {prefix_, "#"}, -1, all.Handler()).ok());
  ASSERT_TRUE(mq->Consume(ctx, {prefix_, "+", "error", "+", "+"}, 0, none.Handler()).ok());
  ASSERT_TRUE(mq->Consume(ctx, {prefix_, "p1", "#"}, 2, two.Handler()).ok());

  ASSERT_TRUE(mq->Publish(ctx, {prefix_, "p1", "error", "t1", "d1"}, "{\"a\":1}").ok());

  std::string topic = prefix_ + "/p1/error/t1/d1";
  auto got = all.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, topic);
  EXPECT_EQ(got[0].parts, (V{prefix_, "p1", "error", "t1", "d1"}));
  EXPECT_EQ(got[0].payload, "{\"a\":1}");
  got = none.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, topic);
  EXPECT_TRUE(got[0].parts.empty());
  got = two.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].parts, (V{prefix_, "p1/error/t1/d1"}));

  // After unsubscribing, only the remaining subscription sees the next message.
  ASSERT_TRUE(mq->UnSubscription(ctx, {prefix_, "p1", "#"}).ok());
  ASSERT_TRUE(mq->Publish(ctx, {prefix_, "p1", "x"}, "second").ok());
  got = all.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].payload, "second");
  EXPECT_EQ(two.Snapshot().size(), 1u);
  cleanup();
}

TEST_F(MqttClientTest, ObserversHearLossAndReconnection) {
  testing::TcpProxy proxy(host_, port_);
  auto [mq, cleanup, err] = NewMQ(Settings(proxy.port()));
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<RecordingObserver>();
  mq->Callback(observer);

  proxy.DropAll();
  ASSERT_TRUE(observer->WaitForReconnection());

  // The client reconnected by itself and is usable again.
  Sink sink;
  CallContext ctx;
  ASSERT_TRUE(mq->Consume(ctx, {prefix_, "t"}, -1, sink.Handler()).ok());
  ASSERT_TRUE(mq->Publish(ctx, {prefix_, "t"}, "after").ok());
  EXPECT_EQ(sink.WaitFor(1).size(), 1u);
  cleanup();
}

TEST_F(MqttClientTest, ClosedClientAndUnreachableBrokerReportErrors) {
  auto [mq, cleanup, err] = NewMQ(Settings(port_));
  ASSERT_TRUE(err.ok()) << err.Text();
  cleanup();
  EXPECT_FALSE(mq->Publish(CallContext(), {prefix_, "t"}, "late").ok());

  int closed_port;
  {
    testing::TcpProxy gone(host_, port_);
    closed_port = gone.port();
  }
  auto [mq2, cleanup2, err2] = NewMQ(Settings(closed_port));
  EXPECT_FALSE(err2.ok());
  EXPECT_EQ(mq2, nullptr);
}

}  // namespace
}  // namespace tcd
