#include "sdk/conn/mq/mqtt/outgoing_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/conn/mq/mqtt/mqtt_packet.h"

namespace tcd::mq::mqtt {
namespace {

// Plays the client's part around the queue: publishing as the client does, write rounds that get
// a given number of packets through, losses and reconnections. What the broker received whole is
// recorded as "topic", with "#id" for a QoS 1 packet id and "d" for the duplicate flag.
class Harness {
 public:
  Harness(uint8_t qos, int64_t buffer_size, QueueLimits limits)
      : qos_(qos), queue_(qos, buffer_size, limits), sync_(buffer_size == 0) {}

  // Steps, separated by spaces:
  //   p:T   publish to topic T (a waiting caller in the synchronous mode)
  //   ping  a control packet (PINGREQ), shown as "ping"
  //   g:T   the caller of T gives up: its message is withdrawn if no writer has begun it
  //   w     a write round that writes everything it may
  //   w:N   a write round that writes N packets whole; "+" after N: and part of the next;
  //         "x" at the end: the connection breaks during that round; "/T,U" after the
  //         rest: topics published while the round writes
  //   x     the connection is lost
  //   r     a new connection
  //   k:I   the broker acknowledges packet id I
  //   c     the client closes
  void Run(const std::string& steps) {
    std::istringstream in(steps);
    std::string step;
    while (in >> step) {
      if (step.rfind("p:", 0) == 0) {
        Publish(step.substr(2));
      } else if (step == "ping") {
        queue_.Enqueue(Outgoing{std::string(PingreqPacket())});
      } else if (step.rfind("g:", 0) == 0) {
        queue_.Withdraw(*outcomes_.at(step.substr(2)), "context deadline exceeded");
      } else if (step[0] == 'w') {
        WriteRound(step.substr(1));
      } else if (step == "x") {
        Lose();
      } else if (step == "r") {
        const OutgoingQueue::Resumed resumed = queue_.Reconnected();
        dropped_in_outages_ += resumed.dropped;
        connected_ = true;
      } else if (step.rfind("k:", 0) == 0) {
        queue_.Acknowledged(static_cast<uint16_t>(std::stoi(step.substr(2))));
      } else if (step == "c") {
        queue_.DiscardBuffer();
        queue_.FailAll("MQTT 客户端已关闭");
      } else {
        ADD_FAILURE() << "unknown step " << step;
      }
    }
  }

  std::string Wire() const { return Join(wire_); }
  // Waiting callers' outcomes: "topic=written", "topic=failed:text", "topic=pending".
  std::string Outcomes() const {
    std::vector<std::string> out;
    for (const auto& [topic, outcome] : outcomes_) {
      switch (outcome->state) {
        case Outcome::kPending:
          out.push_back(topic + "=pending");
          break;
        case Outcome::kWritten:
          out.push_back(topic + "=written");
          break;
        case Outcome::kFailed:
          out.push_back(topic + "=failed:" + outcome->error);
          break;
      }
    }
    return Join(out);
  }
  OutgoingQueue& queue() { return queue_; }
  int64_t dropped_in_outages() const { return dropped_in_outages_; }

 private:
  static std::string Join(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : " ") + p;
    return s;
  }

  void Publish(const std::string& topic) {
    Outgoing message{EncodePublish(topic, "payload of " + topic, qos_)};
    if (sync_) {
      message.outcome = std::make_shared<Outcome>();
      outcomes_[topic] = message.outcome;
      queue_.Enqueue(std::move(message));
    } else if (!connected_ || queue_.buffered() > 0) {
      queue_.Buffer(std::move(message));
    } else {
      queue_.Enqueue(std::move(message));
    }
  }

  void WriteRound(std::string spec) {
    if (!connected_ || !queue_.CanWrite()) return;
    std::vector<std::string> meanwhile;
    if (size_t slash = spec.find('/'); slash != std::string::npos) {
      std::istringstream topics(spec.substr(slash + 1));
      for (std::string t; std::getline(topics, t, ',');) meanwhile.push_back(t);
      spec.erase(slash);
    }
    const bool breaks = !spec.empty() && spec.back() == 'x';
    if (breaks) spec.pop_back();
    const bool partial = !spec.empty() && spec.back() == '+';
    if (partial) spec.pop_back();
    std::deque<Outgoing> batch;
    size_t offset = 0;
    queue_.TakeBatch(&batch, &offset);
    for (const std::string& t : meanwhile) Publish(t);
    size_t whole =
        spec.empty() ? batch.size() : std::min<size_t>(std::stoul(spec.substr(1)), batch.size());
    for (size_t i = 0; i < whole; ++i) wire_.push_back(Shown(batch[i].bytes));
    if (whole > 0) offset = 0;
    if (partial && whole < batch.size()) ++offset;
    queue_.WrittenWhole(&batch, whole);
    if (breaks) {
      Lose();
      queue_.ReturnAfterLoss(&batch, offset);
    } else if (!batch.empty()) {
      queue_.PutBack(&batch, offset);
    }
  }

  void Lose() {
    if (!connected_) return;
    connected_ = false;
    queue_.Lost();
  }

  static std::string Shown(const std::string& bytes) {
    if (bytes == PingreqPacket()) return "ping";
    std::string topic(TopicOfEncodedPublish(bytes));
    if (QosOfEncodedPublish(bytes) == 0) return topic;
    const size_t at = 1 + 1 + 2 + topic.size();  // short packets: one length byte
    const int id = (static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]);
    return topic + "#" + std::to_string(id) + ((bytes[0] & 0x08) != 0 ? "d" : "");
  }

  const uint8_t qos_;
  OutgoingQueue queue_;
  const bool sync_;
  bool connected_ = true;
  std::vector<std::string> wire_;
  std::map<std::string, std::shared_ptr<Outcome>> outcomes_;
  int64_t dropped_in_outages_ = 0;
};

struct Case {
  const char* name;
  uint8_t qos;
  int64_t buffer_size;
  size_t max_inflight;
  const char* steps;
  const char* wire;      // What the broker received, in order.
  const char* outcomes;  // Waiting callers (synchronous mode).
  size_t queued_after;   // Messages accepted and not yet written at the end.
  int64_t dropped;       // Lost to a full offline buffer.
};

class OutgoingQueueTest : public testing::TestWithParam<Case> {};

TEST_P(OutgoingQueueTest, DeliversInOrderAndLosesOnlyWhatItMust) {
  const Case& c = GetParam();
  QueueLimits limits;
  limits.max_inflight = c.max_inflight;
  Harness h(c.qos, c.buffer_size, limits);
  h.Run(c.steps);
  EXPECT_EQ(h.Wire(), c.wire);
  EXPECT_EQ(h.Outcomes(), c.outcomes);
  EXPECT_EQ(h.queue().queued(), c.queued_after);
  EXPECT_EQ(h.queue().dropped_total(), c.dropped);
  EXPECT_EQ(h.dropped_in_outages(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutgoingQueueTest,
    testing::Values(
        // QoS 0: the packet a connection cut in the middle is lost; the rest follow in order,
        // whether the writer had given it back before the loss or still held it.
        Case{"CutPacketAfterPutBack", 0, 10, 1000, "p:a p:b p:c w:1+ x r w", "a c", "", 0, 0},
        Case{"CutPacketHeldByWriter", 0, 10, 1000, "p:a p:b p:c w:1+x r w", "a c", "", 0, 0},
        // A packet begun and then finished on the same connection counts once.
        Case{"PartialThenFinished", 0, 10, 1000, "p:a p:b w:0+ w", "a b", "", 0, 0},
        // What a round gives back goes before what was published while it wrote.
        Case{"GivenBackBeforePublishedMeanwhile", 0, 10, 1000,
             "p:a p:b p:c w:1+/d,e w:1/f w:0x/g r w", "a b c d e f g", "", 0, 0},
        Case{"FewGivenBackBeforeManyPublishedMeanwhile", 0, 10, 1000, "p:a p:b w:0+/c,d,e w:1 w",
             "a b c d e", "", 0, 0},
        Case{"Qos1GivenBackBeforePublishedMeanwhile", 1, 10, 1000, "p:a p:b w:1/c w", "a#1 b#2 c#3",
             "", 3, 0},
        // Queued but unwritten messages survive an outage and go before the buffered ones.
        Case{"QueuedGoBeforeBuffered", 0, 10, 1000, "p:a x p:b p:c r p:d w", "a b c d", "", 0, 0},
        Case{"NothingWrittenWhileDown", 0, 10, 1000, "x p:a w", "", "", 0, 0},
        // A full offline buffer gives up its oldest message.
        Case{"BufferOverflowDropsOldest", 0, 2, 1000, "x p:a p:b p:c p:d r w", "c d", "", 0, 2},
        // QoS 1: unacknowledged messages go again first, marked as duplicates, with their ids.
        Case{"Qos1ResendsUnacknowledged", 1, 10, 1000, "p:a p:b w k:1 x p:c r w k:2 k:3",
             "a#1 b#2 b#2d c#3", "", 0, 0},
        // A QoS 1 message cut in the middle is sent again whole, after the unacknowledged one.
        Case{"Qos1CutMessageGoesAgain", 1, 10, 1000, "p:a p:b w:1+x r w", "a#1 a#1d b#2", "", 2, 0},
        // The window: no more than max_inflight messages await acknowledgement.
        Case{"Qos1WindowWaitsForAcks", 1, 10, 2, "p:a p:b p:c w w k:1 w", "a#1 b#2 c#3", "", 2, 0},
        Case{"Qos1AckOfUnknownIdIgnored", 1, 10, 1000, "p:a w k:7 w", "a#1", "", 1, 0},
        // Synchronous mode: callers learn what was written and what the loss took.
        Case{"SyncLossFailsTheRest", 0, 0, 1000, "p:a p:b p:c w:1+ x", "a",
             "a=written b=failed:MQTT 连接已断开 c=failed:MQTT 连接已断开", 0, 0},
        Case{"SyncQos1InFlightFailsOnLoss", 1, 0, 1000, "p:a p:b w k:1 x", "a#1 b#2",
             "a=written b=failed:MQTT 连接已断开", 0, 0},
        Case{"SyncCutByWriter", 0, 0, 1000, "p:a p:b w:0+x", "",
             "a=failed:MQTT 连接已断开 b=failed:MQTT 连接已断开", 0, 0},
        Case{"CloseFailsWhatIsLeft", 1, 0, 1000, "p:a p:b w:1 c", "a#1",
             "a=failed:MQTT 客户端已关闭 b=failed:MQTT 客户端已关闭", 0, 0},
        // Control packets of a lost session never reach the next one, wherever the loss found
        // them; messages still go.
        Case{"ControlPacketsDieWithTheirSession", 0, 10, 1000, "p:a ping p:b x r w", "a b", "", 0,
             0},
        Case{"ControlPacketsInACutBatchDieToo", 1, 10, 1000, "ping p:a ping w:0x r w", "a#1", "", 1,
             0},
        Case{"ControlPacketsOfTheSameSessionGo", 0, 10, 1000, "p:a ping w", "a ping", "", 0, 0},
        // A caller that gives up takes its message back while no writer has begun it: it is never
        // written. One already begun goes on.
        Case{"WithdrawnMessageIsNeverWritten", 0, 0, 1000, "p:a p:b p:c g:b w", "a c",
             "a=written b=failed:context deadline exceeded c=written", 0, 0},
        Case{"BegunMessageCannotBeWithdrawn", 0, 0, 1000, "p:a w:0+ g:a w", "a", "a=written", 0,
             0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(OutgoingQueueLimitsTest, PublishersWaitOnceTheBacklogIsFull) {
  QueueLimits limits;
  limits.max_queued = 2;
  limits.max_queued_bytes = 1000;
  OutgoingQueue q(0, 10, limits);
  q.Enqueue(Outgoing{EncodePublish("a", "x")});
  q.Enqueue(Outgoing{EncodePublish("b", "x")});
  EXPECT_FALSE(q.Backlogged());
  q.Enqueue(Outgoing{std::string(PingreqPacket())});  // Control packets count as well.
  EXPECT_TRUE(q.Backlogged());
  q.Enqueue(Outgoing{EncodePublish("c", "x")});

  std::deque<Outgoing> batch;
  size_t offset = 0;
  q.TakeBatch(&batch, &offset);
  EXPECT_TRUE(q.Backlogged()) << "a writer's batch still counts";
  q.WrittenWhole(&batch, 2);
  EXPECT_FALSE(q.Backlogged());
  q.PutBack(&batch, 0);
  EXPECT_EQ(q.queued(), 1u);

  OutgoingQueue big(0, 10, limits);
  big.Enqueue(Outgoing{EncodePublish("a", std::string(1000, 'x'))});
  EXPECT_TRUE(big.Backlogged()) << "bytes count as well";
}

// Packet ids are shared between messages and requests: an id in use is skipped, 0 never given,
// and the count wraps around.
TEST(OutgoingQueueLimitsTest, PacketIdsSkipIdsInUseAndWrap) {
  OutgoingQueue q(1, 10);
  for (int i = 1; i <= 65535; ++i) ASSERT_EQ(q.TakeId(), i);
  q.GiveBackId(7);
  q.GiveBackId(3);
  EXPECT_EQ(q.TakeId(), 3);
  EXPECT_EQ(q.TakeId(), 7);
}

}  // namespace
}  // namespace tcd::mq::mqtt
