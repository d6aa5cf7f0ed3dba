/*
 * Checks the parts of the message queue layer that need no broker: topic matching and splitting,
 * the settings NewMQ refuses, Kafka version parsing and the choice of a partition for a key. Most
 * tests walk a table and print the failing input. The partition tables build on the hash values
 * pinned just before them, so when both fail, start with the hashes.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sdk/conn/mq/kafka/balancer.h"
#include "sdk/conn/mq/mqtt/mqtt_client.h"
#include "sdk/conn/mq/new_mq.h"
#include "sdk/conn/mq/topic.h"

namespace tcd::mq {
namespace {

// The subscription works as an anchored regular expression in which "+" stands for one or more
// characters within a level and "#" for any rest, even an empty one. Other characters are not
// escaped: "a.c" matches "abc", and "data/(" does not match even itself. The rules differ from
// those of MqttFilterMatches below, so the two are not interchangeable.
TEST(MqttMatchTest, Table) {
  struct Case {
    std::string subscription;
    std::string topic;
    bool match;
  } cases[] = {
      {"data/+/t1/#", "data/p1/t1/d1", true},
      {"data/+/t1/#", "data/p1/t2/d1", false},
      {"data/+/t1/#", "data/p1/t1/", true},
      {"data/+/t1/#", "data//t1/d1", false},  // "+" needs at least one character
      {"data/+/t1", "data/p1/x/t1", false},   // "+" stays inside one level
      {"data/#", "data/p1/t1/d1", true},
      {"data/#", "datax/p1", false},
      {"data", "data/p1", false},  // anchored at both ends
      {"data", "xdata", false},
      {"#", "anything/at/all", true},
      {"a.c", "abc", true},         // other characters are taken as an expression
      {"data/(", "data/(", false},  // not a valid expression: no match, no crash
      {"data/[", "data/[", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mqttMatch(c.subscription, c.topic), c.match) << c.subscription << " ~ " << c.topic;
  }
}

// A negative n splits without limit, 0 gives no parts, and a positive n caps their number, with
// the rest left unsplit in the last one. Empty pieces are kept, so an empty text still gives one
// empty part.
TEST(SplitNTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    int n;
    V parts;
  } cases[] = {
      {"data/p1/t1/d1", -1, V{"data", "p1", "t1", "d1"}},
      {"data/p1/t1/d1", 0, V{}},
      {"data/p1/t1/d1", 1, V{"data/p1/t1/d1"}},
      {"data/p1/t1/d1", 2, V{"data", "p1/t1/d1"}},
      {"data/p1/t1/d1", 9, V{"data", "p1", "t1", "d1"}},
      {"a//b/", -1, V{"a", "", "b", ""}},
      {"", -1, V{""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitN(c.text, "/", c.n), c.parts) << c.text << " n=" << c.n;
  }
  EXPECT_EQ(JoinTopic({"logs", "p1", "error", "t1", "d1"}, "/"), "logs/p1/error/t1/d1");
  EXPECT_EQ(JoinTopic({"data", "p1", "t1", "d1"}, "."), "data.p1.t1.d1");
}

// Here "+" also accepts an empty level ("a//c"), and "a/#" matches the parent "a" itself. Levels
// are compared whole, so "a/#" does not match "ab".
TEST(MqttFilterTest, Table) {
  struct Case {
    std::string filter;
    std::string topic;
    bool match;
  } cases[] = {
      {"a/+/c", "a/b/c", true}, {"a/+/c", "a//c", true}, {"a/+/c", "a/b/d", false},
      {"a/#", "a", true},       {"a/#", "a/b/c", true},  {"a/#", "ab", false},
      {"a/b", "a/b/c", false},  {"a/b/c", "a/b", false}, {"#", "a/b", true},
      {"+/+", "a/b", true},     {"+", "a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mqtt::MqttFilterMatches(c.filter, c.topic), c.match) << c.filter << " ~ " << c.topic;
  }
}

TEST(NewMQTest, UnknownTypesAreRefused) {
  for (const char* type : {"", "amqp", "mqtt5", "rabbitmq"}) {
    MQSettings settings;
    settings.type = type;
    auto [mq, cleanup, err] = NewMQ(settings);
    EXPECT_EQ(err.Text(), "未知mq类型") << type;
    EXPECT_EQ(mq, nullptr);
    // On failure the cleanup function is empty, and calling an empty std::function throws, so a
    // caller has to look at the error first.
    EXPECT_FALSE(cleanup);
  }
}

TEST(NewMQTest, KafkaSettingsAreCheckedBeforeDialling) {
  MQSettings settings;
  // The mixed case is deliberate input: the type is recognised regardless of case, and the error
  // must come from the Kafka branch.
  settings.type = "Kafka";
  auto [mq, cleanup, err] = NewMQ(settings);
  EXPECT_EQ(err.Text(), "kafka地址为空");

  settings.type = "kafka";
  // With a broker set, the check of the address list passes and the version is the next thing to
  // fail.
  settings.kafka.brokers = {"127.0.0.1:1"};
  settings.kafka.version = "1.0";
  auto [mq2, cleanup2, err2] = NewMQ(settings);
  EXPECT_EQ(err2.Text(), "解析kafka的version错误:invalid version `1.0`");
  // The outer text adds context, while Cause still yields the parser's own error unchanged.
  EXPECT_EQ(err2.Cause().Text(), "invalid version `1.0`");
}

// Versions starting with 0 need four numbers and later ones exactly three, with 0 filled in as the
// fourth: "2.8.1" gives {2, 8, 1, 0}. Empty text selects 0.10.2.0.
TEST(KafkaVersionTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::array<int, 4> version;
  } cases[] = {
      {"", true, {0, 10, 2, 0}},       {"0.10.2.0", true, {0, 10, 2, 0}},
      {"0.8.2.2", true, {0, 8, 2, 2}}, {"2.8.1", true, {2, 8, 1, 0}},
      {"0.10.2", false, {}},           {"2.8.1.0", false, {}},
      {"v2.8.1", false, {}},           {"abc", false, {}},
  };
  for (const auto& c : cases) {
    std::array<int, 4> version{};
    Error err = kafka::ParseKafkaVersion(c.text, &version);
    EXPECT_EQ(err.ok(), c.ok) << c.text << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(version, c.version) << c.text;
    }
  }
}

TEST(KafkaBalancerTest, KnownHashes) {
  EXPECT_EQ(kafka::Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(kafka::Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(kafka::Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(kafka::Crc32Ieee("123456789"), 0xcbf43926u);
  EXPECT_EQ(kafka::Crc32Ieee("a"), 0xe8b7be43u);
}

// Worked for key "a" on 7 partitions: as int32 the FNV value is -468965076, whose remainder -6
// without its sign gives 6 for Hash. Clearing the sign bit leaves 1678518572, remainder 3, for
// ReferenceHash. The CRC 3904355907 leaves 4. An empty or unknown balancer name behaves like Hash,
// and an empty key is hashed like any other.
TEST(KafkaBalancerTest, PartitionChoices) {
  // FNV-1a("a") = 0xe40c292c and FNV-1a("foobar") = 0xbf9cf968 are negative as 32-bit integers,
  // which is where the hash balancers part ways; CRC-32("a") = 0xe8b7be43 is taken unsigned.
  struct Case {
    std::string balancer;
    std::string key;
    int32_t partition;
  } cases[] = {
      {"Hash", "a", 6},          {"Hash", "foobar", 4},          {"", "a", 6},
      {"unknown", "a", 6},       {"ReferenceHash", "a", 3},      {"ReferenceHash", "foobar", 5},
      {"CRC32Balancer", "a", 4}, {"CRC32Balancer", "foobar", 6}, {"Hash", "", 2},
      {"ReferenceHash", "", 0},
  };
  for (const auto& c : cases) {
    kafka::KafkaPartitioner partitioner(kafka::ParseKafkaBalancer(c.balancer));
    EXPECT_EQ(partitioner.Partition("t", c.key, 7), c.partition) << c.balancer << " " << c.key;
  }
}

TEST(KafkaBalancerTest, Murmur2BalancerIsRoundRobinPerTopic) {
  // One partitioner serves all calls because it holds the counters. The key is the same each time
  // and has no influence: "t1" wraps from 2 to 0 on its fourth message, and "t2" starts at 0 on
  // its own count.
  kafka::KafkaPartitioner partitioner(kafka::ParseKafkaBalancer("Murmur2Balancer"));
  std::vector<int32_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(partitioner.Partition("t1", "same", 3));
  got.push_back(partitioner.Partition("t2", "same", 3));
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 0, 0}));
}

}  // namespace
}  // namespace tcd::mq
