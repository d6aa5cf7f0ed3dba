#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/conn/mq/new_mq.h"
#include "tests/sdk/conn/mq/test_support.h"

namespace tcd::mq::kafka {
namespace {

using testing::RecordingObserver;
using testing::Sink;
using V = std::vector<std::string>;

struct Record {
  int32_t partition;
  std::string key;
  std::string value;
};

// Each test gets its own in-process Kafka cluster from librdkafka.
class KafkaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof(errstr));
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    ASSERT_NE(owner_, nullptr) << errstr;
    cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
    ASSERT_NE(cluster_, nullptr);
    settings_.type = "KAFKA";
    settings_.kafka.brokers = {rd_kafka_mock_cluster_bootstraps(cluster_)};
    settings_.kafka.group_id = "tcd-test";
  }
  void TearDown() override {
    if (cluster_) rd_kafka_mock_cluster_destroy(cluster_);
    if (owner_) rd_kafka_destroy(owner_);
  }

  void CreateTopic(const std::string& name, int partitions) {
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  // Reads `count` messages of `topic` from the start of every partition, without a group.
  std::vector<Record> ReadAll(const std::string& topic, int partitions, size_t count) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", settings_.kafka.brokers[0].c_str(), errstr,
                      sizeof(errstr));
    rd_kafka_conf_set(conf, "group.id", "reader", errstr, sizeof(errstr));
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof(errstr));
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
    for (int p = 0; p < partitions; ++p) {
      rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    rd_kafka_assign(rk, list);
    rd_kafka_topic_partition_list_destroy(list);
    std::vector<Record> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      rd_kafka_message_t* msg = rd_kafka_consumer_poll(rk, 200);
      if (msg == nullptr) continue;
      if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        out.push_back(Record{msg->partition,
                             std::string(static_cast<const char*>(msg->key), msg->key_len),
                             std::string(static_cast<const char*>(msg->payload), msg->len)});
      }
      rd_kafka_message_destroy(msg);
    }
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    return out;
  }

  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  MQSettings settings_;
};

TEST_F(KafkaClientTest, PartsBecomeTopicAndKey) {
  CreateTopic("logs", 1);
  CreateTopic("data", 1);
  auto [mq, cleanup, err] = NewMQ(settings_);
  ASSERT_TRUE(err.ok()) << err.Text();
  CallContext ctx;
  EXPECT_EQ(mq->Publish(ctx, {}, "x").Text(), "topic为空");
  EXPECT_EQ(mq->UnSubscription(ctx, {}).Text(), "topic为空");
  EXPECT_TRUE(mq->UnSubscription(ctx, {"data"}).ok());

  ASSERT_TRUE(mq->Publish(ctx, {"logs", "x"}, "log line").ok());
  ASSERT_TRUE(mq->Publish(ctx, {"data"}, "single").ok());
  ASSERT_TRUE(mq->Publish(ctx, {"data", "p1", "t1", "d1"}, "{\"v\":1}").ok());

  auto logs = ReadAll("logs", 1, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].key, "x");
  EXPECT_EQ(logs[0].value, "log line");
  auto data = ReadAll("data", 1, 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].key, "data");
  EXPECT_EQ(data[0].value, "single");
  EXPECT_EQ(data[1].key, "p1/t1/d1");
  EXPECT_EQ(data[1].value, "{\"v\":1}");
  cleanup();
  EXPECT_EQ(mq->Publish(ctx, {"data"}, "late").Text(), "客户端为空");
}

// A publish waits for its delivery at most mq.timeout: with the broker down it fails then, and
// the library gives the message up, so it does not arrive once the broker is back.
TEST_F(KafkaClientTest, APublishWaitsForItsDeliveryAtMostTheTimeout) {
  CreateTopic("data", 1);
  settings_.timeout = std::chrono::seconds(2);
  auto [mq, cleanup, err] = NewMQ(settings_);
  ASSERT_TRUE(err.ok()) << err.Text();
  // The first delivery waits for the cluster's metadata too, which a loaded machine may take
  // longer than the timeout for.
  for (int tries = 1; !mq->Publish(CallContext(), {"data"}, "before").ok(); ++tries) {
    ASSERT_LT(tries, 10) << "the broker never took a message";
  }

  rd_kafka_mock_broker_set_down(cluster_, 1);
  const auto start = std::chrono::steady_clock::now();
  Error failed = mq->Publish(CallContext(), {"data"}, "given up");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failed.Text(), "发送消息错误:Local: Message timed out");
  // The library looks for timed-out messages about once a second, and later under a sanitizer on a
  // loaded machine; the bound that matters is far below its own five minutes.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(30));

  rd_kafka_mock_broker_set_up(cluster_, 1);
  // Until the client has reconnected, a publish times out as well.
  int tries = 1;
  while (!mq->Publish(CallContext(), {"data"}, "after " + std::to_string(tries)).ok()) {
    ASSERT_LT(++tries, 30) << "the broker never came back";
  }
  auto data = ReadAll("data", 1, 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].value, "before");
  EXPECT_EQ(data[1].value, "after " + std::to_string(tries));
  cleanup();
}

TEST_F(KafkaClientTest, BalancerChoosesThePartition) {
  // Key "a" on 7 partitions: FNV-1a 0xe40c292c is negative as int32 (Hash 6, ReferenceHash 3);
  // CRC-32 0xe8b7be43 taken unsigned gives 4.
  struct Case {
    std::string balancer;
    std::vector<int32_t> partitions;  // of three messages with the same key
  } cases[] = {
      {"Hash", {6, 6, 6}},
      {"", {6, 6, 6}},
      {"ReferenceHash", {3, 3, 3}},
      {"CRC32Balancer", {4, 4, 4}},
      {"Murmur2Balancer", {0, 1, 2}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string topic = "balance" + std::to_string(i++);
    CreateTopic(topic, 7);
    MQSettings settings = settings_;
    settings.kafka.balancer = c.balancer;
    settings.kafka.partition = 5;  // does not override the balancer
    auto [mq, cleanup, err] = NewMQ(settings);
    ASSERT_TRUE(err.ok()) << err.Text();
    for (int n = 0; n < 3; ++n) {
      ASSERT_TRUE(mq->Publish(CallContext(), {topic, "a"}, std::to_string(n)).ok());
    }
    cleanup();
    auto got = ReadAll(topic, 7, 3);
    ASSERT_EQ(got.size(), 3u) << c.balancer;
    std::vector<int32_t> partitions;
    for (int n = 0; n < 3; ++n) {
      for (const auto& r : got) {
        if (r.value == std::to_string(n)) partitions.push_back(r.partition);
      }
    }
    EXPECT_EQ(partitions, c.partitions) << "balancer \"" << c.balancer << "\"";
  }
}

TEST_F(KafkaClientTest, ConsumeDeliversMatchingMessagesUntilItsContextEnds) {
  CreateTopic("data", 1);
  auto [mq, cleanup, err] = NewMQ(settings_);
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<RecordingObserver>();
  mq->Callback(observer);
  auto [ctx, cancel] = CallContext().WithCancel();
  EXPECT_EQ(mq->Consume(ctx, {}, -1, [](auto&, auto&, auto&) {}).Text(), "topic为空");
  Sink sink;
  ASSERT_TRUE(mq->Consume(ctx, {"data", "+", "t1", "#"}, -1, sink.Handler()).ok());

  // The group starts at the newest offset once it has joined, so keep sending pairs until two
  // matching messages came through; the non-matching one of the second pair was read before.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sink.Snapshot().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(mq->Publish(CallContext(), {"data", "p1", "t2", "d1"}, "no").ok());
    ASSERT_TRUE(mq->Publish(CallContext(), {"data", "p1", "t1", "d1"}, "yes").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto got = sink.Snapshot();
  ASSERT_GE(got.size(), 2u);
  for (const auto& d : got) {
    EXPECT_EQ(d.topic, "data/p1/t1/d1");
    EXPECT_EQ(d.parts, (V{"data", "p1", "t1", "d1"}));
    EXPECT_EQ(d.payload, "yes");
  }

  // Ending the subscription tells the observers: lost, then connected.
  cancel();
  EXPECT_TRUE(observer->WaitForReconnection());
  cleanup();
}

}  // namespace
}  // namespace tcd::mq::kafka
