#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/new_mq.h"
#include "sdk/conn/mq/publish_batch.h"
#include "sdk/conn/mq/topic.h"
#include "tests/sdk/conn/mq/mqtt/tcp_proxy.h"
#include "tests/sdk/conn/mq/test_support.h"

namespace tcd::mq::mqtt {
namespace {

using testing::Delivered;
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

// Publishing is pipelined: messages still queued when the connection goes down are sent after the
// reconnection, in order and once each. (The one being written and the bytes already in the
// socket are gone with the connection; that is QoS 0.)
TEST_F(MqttClientTest, MessagesQueuedWhenTheConnectionDropsAreSentAfterItInOrder) {
  auto [sub, sub_cleanup, sub_err] = NewMQ(Settings(port_));
  ASSERT_TRUE(sub_err.ok()) << sub_err.Text();
  Sink sink;
  ASSERT_TRUE(sub->Consume(CallContext(), {prefix_, "t"}, -1, sink.Handler()).ok());

  testing::TcpProxy proxy(host_, port_);
  auto [mq, cleanup, err] = NewMQ(Settings(proxy.port()));
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<RecordingObserver>();
  mq->Callback(observer);
  const std::string padding(4096, 'x');
  auto publish = [&](int i, const CallContext& ctx) {
    return mq->Publish(ctx, {prefix_, "t"}, std::to_string(i) + ":" + padding);
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(publish(i, CallContext()).ok());
  ASSERT_EQ(sink.WaitFor(10).size(), 10u);

  // The relay stops reading: once the sockets are full, the oldest message stays unwritten and
  // the window of unwritten messages fills up, so a publish has to wait and gives up.
  proxy.Hold(true);
  int last = 10;
  for (;; ++last) {
    ASSERT_LT(last, 20000) << "the held connection never filled up";
    auto [ctx, cancel] = CallContext().WithTimeout(std::chrono::milliseconds(300));
    Error e = publish(last, ctx);
    cancel();
    if (!e.ok()) {
      EXPECT_EQ(e.Text(), "context deadline exceeded");
      break;
    }
  }
  proxy.ResetAll();
  proxy.Hold(false);
  ASSERT_TRUE(observer->WaitForReconnection());
  ASSERT_TRUE(publish(last + 1, CallContext()).ok());

  std::vector<int> got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    got.clear();
    for (const auto& d : sink.Snapshot()) got.push_back(std::stoi(d.payload));
    if (!got.empty() && got.back() == last + 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), last + 1);
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_LT(got[i - 1], got[i]) << "out of order or repeated at " << i;
  }
  // The message whose publish gave up was taken back: it never arrives.
  EXPECT_EQ(std::find(got.begin(), got.end(), last), got.end()) << "reported failed, sent later";
  // A full window (a thousand messages) was unwritten when the connection broke: the last
  // five hundred before the one given up, at least, all arrive.
  ASSERT_GE(got.size(), 501u);
  EXPECT_EQ(got[got.size() - 501], last - 500);
  cleanup();
  sub_cleanup();
}

// Publishers on several threads share one connection: whoever writes takes the others' messages
// along. Every message arrives once, and each thread's messages in the order it published them.
TEST_F(MqttClientTest, ConcurrentPublishersKeepTheirOwnOrder) {
  auto [sub, sub_cleanup, sub_err] = NewMQ(Settings(port_));
  ASSERT_TRUE(sub_err.ok()) << sub_err.Text();
  Sink sink;
  ASSERT_TRUE(sub->Consume(CallContext(), {prefix_, "+"}, -1, sink.Handler()).ok());
  auto [mq, cleanup, err] = NewMQ(Settings(port_));
  ASSERT_TRUE(err.ok()) << err.Text();

  constexpr int kThreads = 4;
  constexpr int kEach = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto [ctx, cancel] = CallContext().WithTimeout(std::chrono::seconds(30));
        EXPECT_TRUE(mq->Publish(ctx, {prefix_, std::to_string(t)}, std::to_string(i)).ok());
        cancel();
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<Delivered> got = sink.WaitFor(kThreads * kEach);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const Delivered& d : got) {
    int t = std::stoi(d.parts.back());
    ASSERT_EQ(std::stoi(d.payload), next[t]) << "thread " << t;
    ++next[t];
  }
  cleanup();
  sub_cleanup();
}

// With a one-second keep-alive the client pings an idle connection, so the broker keeps it
// (mosquitto drops a client silent for one and a half keep-alives). Behind a relay that stops
// passing anything on, the ping goes unanswered and the connection counts as lost.
TEST_F(MqttClientTest, KeepAlivePingsHoldAnIdleConnectionAndFindADeadOne) {
  testing::TcpProxy proxy(host_, port_);
  MQSettings settings = Settings(proxy.port());
  settings.mqtt.keep_alive = 1;
  auto [mq, cleanup, err] = NewMQ(settings);
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<RecordingObserver>();
  mq->Callback(observer);
  Sink sink;
  ASSERT_TRUE(mq->Consume(CallContext(), {prefix_, "t"}, -1, sink.Handler()).ok());

  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(observer->Events().find('L'), std::string::npos);
  ASSERT_TRUE(mq->Publish(CallContext(), {prefix_, "t"}, "idle").ok());
  EXPECT_EQ(sink.WaitFor(1).size(), 1u);

  proxy.Hold(true);
  ASSERT_TRUE(observer->WaitForLoss());
  proxy.Hold(false);
  ASSERT_TRUE(observer->WaitForReconnection());
  cleanup();
}

// Topics the broker would answer by closing the session are refused before anything is sent.
TEST_F(MqttClientTest, TopicsTheBrokerWouldRefuseAreRefusedAndTheSessionGoesOn) {
  auto [mq, cleanup, err] = NewMQ(Settings(port_));
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<RecordingObserver>();
  mq->Callback(observer);
  Sink sink;
  ASSERT_TRUE(mq->Consume(CallContext(), {prefix_, "#"}, -1, sink.Handler()).ok());
  for (const V& parts : {V{prefix_, "+"}, V{prefix_, "a#"}, V{prefix_, std::string("x\0y", 3)},
                         V{prefix_, "\xff"}, V{""}}) {
    EXPECT_FALSE(mq->Publish(CallContext(), parts, "x").ok()) << JoinTopic(parts, "/");
  }
  ASSERT_TRUE(mq->Publish(CallContext(), {prefix_, "数据"}, "fine").ok());
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, prefix_ + "/数据");
  EXPECT_EQ(observer->Events().find('L'), std::string::npos);
  cleanup();
}

// With QoS 1 a broker cut loses nothing: messages written and not yet acknowledged (here whole
// socket buffers of them, held by a relay that stopped passing them on), and the one being
// written, go again after the reconnection. The broker may get some twice; the first arrival of
// each message keeps the order of publishing.
TEST_F(MqttClientTest, QosOneLosesNothingAcrossConnectionCuts) {
  auto [sub, sub_cleanup, sub_err] = NewMQ(Settings(port_));
  ASSERT_TRUE(sub_err.ok()) << sub_err.Text();
  Sink sink;
  ASSERT_TRUE(sub->Consume(CallContext(), {prefix_, "t"}, -1, sink.Handler()).ok());

  testing::TcpProxy proxy(host_, port_);
  MQSettings s = Settings(proxy.port());
  s.mqtt.qos = 1;
  auto [mq, cleanup, err] = NewMQ(s);
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<RecordingObserver>();
  mq->Callback(observer);

  constexpr int kMessages = 3000;
  const std::string padding(500, 'x');
  std::atomic<int> published{0};
  std::thread publisher([&] {
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_TRUE(
          mq->Publish(CallContext(), {prefix_, "t"}, std::to_string(i) + ":" + padding).ok());
      published = i + 1;
    }
  });
  for (int cut = 0; cut < 2; ++cut) {
    // The relay stops passing bytes on; what the client writes meanwhile piles up in the sockets
    // and is gone with the cut.
    while (published < (cut + 1) * 500) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    proxy.Hold(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    proxy.ResetAll();
    proxy.Hold(false);
    ASSERT_TRUE(observer->WaitForReconnection());
  }
  publisher.join();

  std::vector<int> first;  // first arrivals, in arrival order
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    std::vector<bool> seen(kMessages, false);
    first.clear();
    for (const auto& d : sink.Snapshot()) {
      int i = std::stoi(d.payload);
      if (!seen[i]) first.push_back(i);
      seen[i] = true;
    }
    if (static_cast<int>(first.size()) == kMessages) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(static_cast<int>(first.size()), kMessages) << "messages were lost";
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(first[i], i) << "out of order at " << i;
  cleanup();
  sub_cleanup();
}

// Publishes in a batch stay queued until the batch is flushed (or until a publisher that is not
// in a batch writes, taking them along), then go in one write, in order. A batch never holds more
// than a bounded number of messages back.
TEST_F(MqttClientTest, PublishesOfABatchGoOutTogetherAtItsFlushInOrder) {
  auto [sub, sub_cleanup, sub_err] = NewMQ(Settings(port_));
  ASSERT_TRUE(sub_err.ok()) << sub_err.Text();
  Sink sink;
  ASSERT_TRUE(sub->Consume(CallContext(), {prefix_, "t"}, -1, sink.Handler()).ok());
  auto [mq, cleanup, err] = NewMQ(Settings(port_));
  ASSERT_TRUE(err.ok()) << err.Text();
  int next = 0;
  auto publish = [&, mq = mq](int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(mq->Publish(CallContext(), {prefix_, "t"}, std::to_string(next++)).ok());
  };
  // Once the first message went out, the client's own thread waits for the broker only: nothing
  // but a publisher writes.
  publish(1);
  ASSERT_EQ(sink.WaitFor(1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    PublishBatch batch;
    publish(49);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.Snapshot().size(), 1u) << "a held message was written before the flush";
    batch.Flush();
    EXPECT_EQ(sink.WaitFor(50).size(), 50u);

    publish(10);
    // Another thread's publish writes at once and takes the held ones along.
    std::thread([&] { publish(1); }).join();
    EXPECT_EQ(sink.WaitFor(61).size(), 61u);

    // At most 256 wait for the flush.
    publish(1000);
    EXPECT_GE(sink.WaitFor(1061 - 256).size(), 1061u - 256u) << "a batch held too many back";
  }  // closing the batch flushes it
  std::vector<Delivered> got = sink.WaitFor(1061);
  ASSERT_EQ(got.size(), 1061u);
  for (int i = 0; i < 1061; ++i) ASSERT_EQ(got[i].payload, std::to_string(i));
  cleanup();
  sub_cleanup();
}

TEST_F(MqttClientTest, QosOtherThanZeroOrOneIsRefused) {
  MQSettings s = Settings(port_);
  s.mqtt.qos = 2;
  auto [mq, cleanup, err] = NewMQ(s);
  EXPECT_EQ(err.Text(), "mq.mqtt.qos 只能是 0 或 1, 而不是 2");
  EXPECT_EQ(mq, nullptr);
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
}  // namespace tcd::mq::mqtt
