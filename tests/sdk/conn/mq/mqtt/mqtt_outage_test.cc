// The MQTT client against a broker of the test's own that is stopped and started again.

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/new_mq.h"
#include "tests/sdk/conn/mq/mqtt/mosquitto_process.h"
#include "tests/sdk/conn/mq/mqtt/numbered_stream.h"
#include "tests/sdk/conn/mq/mqtt/persistent_subscriber.h"
#include "tests/sdk/conn/mq/test_support.h"

namespace tcd::mq::mqtt {
namespace {

using testing::MosquittoProcess;
using testing::PersistentSubscriber;
using V = std::vector<std::string>;

constexpr auto kPatience = std::chrono::seconds(60);

// Counts losses and connections.
class CountingObserver : public MQCallback {
 public:
  Error Connect(MQ&) override {
    std::lock_guard lock(mu_);
    ++connected_;
    cv_.notify_all();
    return {};
  }
  Error Lost(MQ&) override {
    std::lock_guard lock(mu_);
    ++lost_;
    cv_.notify_all();
    return {};
  }
  bool WaitForLoss() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return lost_ > 0; });
  }
  // A connection after the first loss (the first connection may not have been seen).
  bool WaitForReconnection() {
    std::unique_lock lock(mu_);
    int base = connected_;
    return cv_.wait_for(lock, kPatience, [&] { return connected_ > base; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int connected_ = 0;
  int lost_ = 0;
};

class MqttOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MosquittoProcess::Available()) GTEST_SKIP() << "mosquitto not installed";
    topic_ = "tcdoutage" + std::to_string(getpid()) +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static MQSettings Settings(int port, int64_t buffer_size) {
    MQSettings s;
    s.type = "mqtt";
    s.mqtt.host = "127.0.0.1";
    s.mqtt.port = port;
    s.mqtt.buffer_size = buffer_size;
    return s;
  }

  std::string topic_;
};

TEST_F(MqttOutageTest, PointsPublishedWhileTheBrokerIsDownArriveInOrderAfterItsRestart) {
  // The broker keeps the subscriber's session over its restart, QoS 0 messages included, so the
  // subscriber gets everything however its reconnection and the publisher's interleave.
  MosquittoProcess broker("queue_qos0_messages true\n", /*persistent=*/true);
  ASSERT_TRUE(broker.Start());
  PersistentSubscriber subscriber(broker.port(), topic_);
  auto [mq, cleanup, err] = NewMQ(Settings(broker.port(), 10000));
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<CountingObserver>();
  mq->Callback(observer);

  CallContext ctx;
  V sent;
  auto publish = [&](const std::string& payload) {
    sent.push_back(payload);
    return mq->Publish(ctx, {topic_}, payload);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish("before" + std::to_string(i)).ok());
  ASSERT_EQ(subscriber.WaitUntil("before2").size(), 3u);

  broker.Stop();
  ASSERT_TRUE(observer->WaitForLoss());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    // Handed over to the buffer: a success.
    ASSERT_TRUE(publish("down" + std::to_string(i)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(observer->WaitForReconnection());
  ASSERT_TRUE(publish("after").ok());

  EXPECT_EQ(subscriber.WaitUntil("after"), sent);
  EXPECT_GT(sent.size(), 100u);
  cleanup();
}

// A device streams while the broker restarts: with QoS 1 every message reaches the subscriber
// (some perhaps twice), the first arrival of each in the order of publishing.
TEST_F(MqttOutageTest, WithQosOneABrokerRestartLosesNothing) {
  // The subscriber is away for a while after the restart: the broker keeps all it gets for it.
  MosquittoProcess broker("queue_qos0_messages true\nmax_queued_messages 0\n", /*persistent=*/true);
  ASSERT_TRUE(broker.Start());
  PersistentSubscriber subscriber(broker.port(), topic_);
  MQSettings s = Settings(broker.port(), 10000);
  s.mqtt.qos = 1;
  auto [mq, cleanup, err] = NewMQ(s);
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<CountingObserver>();
  mq->Callback(observer);

  constexpr int kRecords = 3000;
  testing::NumberedStream device(*mq, topic_, kRecords);
  device.WaitPublished(1000);
  broker.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(observer->WaitForReconnection());
  device.Join();

  V got = subscriber.WaitUntil(std::to_string(kRecords - 1));
  const std::vector<int> first = testing::FirstArrivals(got, kRecords);
  ASSERT_EQ(static_cast<int>(first.size()), kRecords) << "records were lost";
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(first[i], i) << "out of order at " << i;
  cleanup();
}

TEST_F(MqttOutageTest, FullBufferKeepsTheNewestMessages) {
  MosquittoProcess broker("queue_qos0_messages true\n", /*persistent=*/true);
  ASSERT_TRUE(broker.Start());
  PersistentSubscriber subscriber(broker.port(), topic_);
  auto [mq, cleanup, err] = NewMQ(Settings(broker.port(), 5));
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<CountingObserver>();
  mq->Callback(observer);

  CallContext ctx;
  broker.Stop();
  ASSERT_TRUE(observer->WaitForLoss());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(mq->Publish(ctx, {topic_}, std::to_string(i)).ok());
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(observer->WaitForReconnection());
  ASSERT_TRUE(mq->Publish(ctx, {topic_}, "after").ok());

  EXPECT_EQ(subscriber.WaitUntil("after"), (V{"15", "16", "17", "18", "19", "after"}));
  cleanup();
}

// A broker that stops reading while the connection stays up: the publish gives up at the
// context's deadline instead of holding its caller until the broker wakes.
TEST_F(MqttOutageTest, APublishToAFrozenBrokerEndsAtTheContextDeadline) {
  MosquittoProcess broker;
  ASSERT_TRUE(broker.Start());
  auto [mq, cleanup, err] = NewMQ(Settings(broker.port(), 100));
  ASSERT_TRUE(err.ok()) << err.Text();

  broker.Pause();
  // A publish that waited for the broker would come back only after this wakes it.
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread waker([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(15), [&] { return returned; });
    broker.Resume();
  });
  // Far more than the loopback socket buffers hold, so the write cannot finish. Begun, it is on
  // its way like any buffered message; the one queued behind it is taken back at its deadline,
  // and its caller learns it failed.
  const std::string big(16 << 20, 'x');
  auto [ctx, cancel] = CallContext().WithTimeout(std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  Error begun = mq->Publish(ctx, {topic_}, big);
  Error queued = mq->Publish(ctx, {topic_}, big);
  const auto waited = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    returned = true;
  }
  cv.notify_all();
  waker.join();
  EXPECT_TRUE(begun.ok()) << begun.Text();
  EXPECT_EQ(queued.Text(), "context deadline exceeded");
  EXPECT_LT(waited, std::chrono::seconds(10));

  // Once the broker reads again, publishing with the same kind of context works.
  auto [later, cancel_later] = CallContext().WithTimeout(std::chrono::seconds(60));
  EXPECT_TRUE(mq->Publish(later, {topic_}, "after").ok());
  cancel();
  cancel_later();
  cleanup();
}

TEST_F(MqttOutageTest, WithoutBufferPublishingWhileDownFails) {
  MosquittoProcess broker;
  ASSERT_TRUE(broker.Start());
  auto [mq, cleanup, err] = NewMQ(Settings(broker.port(), 0));
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<CountingObserver>();
  mq->Callback(observer);

  broker.Stop();
  ASSERT_TRUE(observer->WaitForLoss());
  EXPECT_FALSE(mq->Publish(CallContext(), {topic_}, "lost").ok());
  cleanup();
}

TEST_F(MqttOutageTest, CredentialsAreCheckedByTheBroker) {
  MosquittoProcess broker("password_file {dir}/passwd\n", /*persistent=*/false,
                          /*anonymous=*/false);
  std::string passwd = broker.dir() + "/passwd";
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwd + " tcduser s3cret").c_str()), 0);
  broker.GiveToBrokerUser(passwd);
  ASSERT_TRUE(broker.Start());

  MQSettings settings = Settings(broker.port(), 10000);
  settings.mqtt.username = "tcduser";
  settings.mqtt.password = "s3cret";
  auto [mq, cleanup, err] = NewMQ(settings);
  ASSERT_TRUE(err.ok()) << err.Text();
  testing::Sink sink;
  CallContext ctx;
  ASSERT_TRUE(mq->Consume(ctx, {topic_, "#"}, -1, sink.Handler()).ok());
  ASSERT_TRUE(mq->Publish(ctx, {topic_, "p"}, "{\"v\":1}").ok());
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, topic_ + "/p");
  EXPECT_EQ(got[0].payload, "{\"v\":1}");
  cleanup();

  settings.mqtt.password = "wrong";
  auto [bad, bad_cleanup, bad_err] = NewMQ(settings);
  EXPECT_FALSE(bad_err.ok());
  EXPECT_EQ(bad, nullptr);

  settings.mqtt.username.clear();
  settings.mqtt.password.clear();
  auto [anonymous, anonymous_cleanup, anonymous_err] = NewMQ(settings);
  EXPECT_FALSE(anonymous_err.ok());
}

}  // namespace
}  // namespace tcd::mq::mqtt
