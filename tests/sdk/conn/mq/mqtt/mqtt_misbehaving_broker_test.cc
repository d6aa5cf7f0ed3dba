// The MQTT client against a broker that breaks the protocol, stops acknowledging or stops reading:
// a stand-in broker of the test's own on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "sdk/conn/mq/mqtt/mqtt_packet.h"
#include "sdk/conn/mq/new_mq.h"
#include "tests/logger/test_support.h"
#include "tests/sdk/conn/mq/mqtt/fake_broker.h"
#include "tests/sdk/conn/mq/test_support.h"

namespace tcd::mq::mqtt {
namespace {

using namespace std::string_literals;
using testing::FakeBroker;
using testing::RecordingObserver;
using testing::Sink;

MQSettings Settings(int port, int64_t qos = 0, int64_t buffer_size = 10000) {
  MQSettings s;
  s.type = "mqtt";
  s.mqtt.host = "127.0.0.1";
  s.mqtt.port = port;
  s.mqtt.qos = qos;
  s.mqtt.buffer_size = buffer_size;
  return s;
}

// Captures the process log for one test.
class Logs {
 public:
  Logs() : writer_(std::make_shared<logger::testing::CaptureWriter>()) {
    logger::LogSettings s;
    s.level = 4;
    logger::InitLogger(s, writer_);
  }
  ~Logs() { logger::InitLogger(logger::LogSettings{}); }
  bool Contains(const std::string& text) {
    for (const std::string& r : writer_->Records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<logger::testing::CaptureWriter> writer_;
};

struct Violation {
  const char* name;
  bool subscribed;    // The client subscribes to "t" first.
  std::string bytes;  // What the broker sends then.
  const char* error;  // The cause the client logs.
};

void PrintTo(const Violation& v, std::ostream* os) { *os << v.name; }

class ProtocolViolationTest : public ::testing::TestWithParam<Violation> {};

// Whatever the client never asked for ends the session with a protocol error in the log, and the
// client connects again.
TEST_P(ProtocolViolationTest, EndsTheSessionWithAClearError) {
  const Violation& v = GetParam();
  Logs logs;
  FakeBroker broker;
  auto [mq, cleanup, err] = NewMQ(Settings(broker.port()));
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<RecordingObserver>();
  mq->Callback(observer);
  Sink sink;
  if (v.subscribed) {
    ASSERT_TRUE(mq->Consume(CallContext(), {"t"}, -1, sink.Handler()).ok());
  }

  broker.Send(0, v.bytes);
  ASSERT_TRUE(observer->WaitForLoss());
  EXPECT_TRUE(broker.WaitForConnections(2));
  EXPECT_TRUE(logs.Contains(v.error)) << v.error;
  EXPECT_TRUE(sink.Snapshot().empty());
  cleanup();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolViolationTest,
    ::testing::Values(
        // Only the length is sent: the client must not wait for 64 KB and a byte.
        Violation{"Oversized", true, "\x30\x81\x80\x04"s,
                  "MQTT 报文过长(65537 字节, 上限 65536 字节)"},
        Violation{"NotSubscribed", false, EncodePublish("t", "x"),
                  "MQTT 协议错误: 服务器收到未订阅的消息(主题 t)"},
        Violation{"QosOneMessage", true, "\x32\x06\x00\x01t\x00\x07x"s,
                  "MQTT 协议错误: 服务器收到 QoS 1 的消息, 订阅的是 QoS 0"},
        Violation{"Pubrel", true, "\x62\x02\x00\x01"s,
                  "MQTT 协议错误: 服务器收到意外的报文(类型 6)"},
        Violation{"SecondConnack", false, "\x20\x02\x00\x00"s,
                  "MQTT 协议错误: 服务器收到意外的报文(类型 2)"},
        Violation{"PubackAtQosZero", false, "\x40\x02\x00\x01"s,
                  "MQTT 协议错误: 服务器收到 PUBACK, 消息是以 QoS 0 发送的"}),
    [](const ::testing::TestParamInfo<Violation>& info) { return std::string(info.param.name); });

// A subscribed message of exactly the limit is delivered and the session goes on.
TEST(MqttMisbehavingBrokerTest, AMessageAtTheLimitIsDelivered) {
  FakeBroker broker;
  auto [mq, cleanup, err] = NewMQ(Settings(broker.port()));
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<RecordingObserver>();
  mq->Callback(observer);
  Sink sink;
  ASSERT_TRUE(mq->Consume(CallContext(), {"t"}, -1, sink.Handler()).ok());
  const std::string payload(65536 - 3, 'x');  // Topic length, topic, payload.
  broker.Send(0, EncodePublish("t", payload));
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, payload);
  EXPECT_EQ(observer->Events().find('L'), std::string::npos);
  EXPECT_EQ(broker.connections(), 1);
  cleanup();
}

// With QoS 1, a broker that answers pings but acknowledges nothing for three keep-alive intervals
// gets a new connection, on which the message goes again, marked as a duplicate; once it is
// acknowledged the session stays.
TEST(MqttMisbehavingBrokerTest, ABrokerThatStopsAcknowledgingIsReconnected) {
  Logs logs;
  FakeBroker broker;
  broker.AcknowledgeFrom(1);  // the first connection acknowledges nothing
  MQSettings settings = Settings(broker.port(), /*qos=*/1);
  settings.mqtt.keep_alive = 1;
  auto [mq, cleanup, err] = NewMQ(settings);
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_TRUE(mq->Publish(CallContext(), {"t"}, "m1").ok());

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(broker.WaitForConnections(2));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  EXPECT_LT(waited, std::chrono::seconds(8));
  EXPECT_TRUE(logs.Contains("服务器 3 秒未确认任何消息"));
  // Pings were answered on the first connection all along.
  bool pinged = false;
  for (const Packet& p : broker.Packets(0)) pinged = pinged || p.type() == kPingreq;
  EXPECT_TRUE(pinged);

  std::vector<Packet> again;
  for (int i = 0; i < 100 && again.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = broker.Packets(1);
  }
  ASSERT_GE(again.size(), 2u);
  IncomingPublish msg;
  ASSERT_EQ(again[1].type(), kPublish);
  ASSERT_TRUE(ParsePublish(again[1], &msg).ok());
  EXPECT_EQ(msg.payload, "m1");
  EXPECT_NE(again[1].flags() & 0x08, 0) << "sent again as a duplicate";
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(broker.connections(), 2);
  cleanup();
}

// Without the offline buffer every publish reports its own result. A publish that gives up at its
// deadline is never sent afterwards: one still queued is taken back, and one that the deadline
// caught half written ends the connection, which drops its unfinished bytes.
TEST(MqttMisbehavingBrokerTest, AMessageReportedAsFailedIsNeverSentLater) {
  FakeBroker broker;
  auto [mq, cleanup, err] = NewMQ(Settings(broker.port(), 0, /*buffer_size=*/0));
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<RecordingObserver>();
  mq->Callback(observer);
  broker.Read(false);

  // Far more than the loopback socket buffers hold, so the write cannot finish.
  const std::string big(16 << 20, 'b');
  Error big_err;
  std::thread writer([&] {
    auto [ctx, cancel] = CallContext().WithTimeout(std::chrono::seconds(2));
    big_err = mq->Publish(ctx, {"t"}, big);
    cancel();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [ctx, cancel] = CallContext().WithTimeout(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  Error queued_err = mq->Publish(ctx, {"t"}, "queued");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
      << "a queued message is taken back at its own deadline, not the writer's";
  cancel();
  writer.join();
  EXPECT_EQ(queued_err.Text(), "context deadline exceeded");
  EXPECT_EQ(big_err.Text(), "context deadline exceeded");

  broker.Read(true);
  ASSERT_TRUE(observer->WaitForLoss());
  ASSERT_TRUE(broker.WaitForConnections(2));
  ASSERT_TRUE(observer->WaitForReconnection());
  auto [later, cancel_later] = CallContext().WithTimeout(std::chrono::seconds(10));
  ASSERT_TRUE(mq->Publish(later, {"t"}, "after").ok());
  cancel_later();
  std::vector<IncomingPublish> got;
  for (int i = 0; i < 100; ++i) {
    got = broker.Published();
    if (!got.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  got = broker.Published();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "after");
  cleanup();
}

}  // namespace
}  // namespace tcd::mq::mqtt
