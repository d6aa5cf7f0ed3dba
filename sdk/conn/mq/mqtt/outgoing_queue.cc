/*
 * Keeps the books for outgoing packets as they move between the queue, a writer's batch, the
 * window and the offline buffer. Enqueue adds a packet to the message, control and byte counters,
 * and Settle takes it out again, so a packet in a batch or in the window still counts towards the
 * backlog. Messages in the offline buffer are outside those counters until Reconnected passes them
 * through Enqueue. Settle is also where a packet gives up its id and its waiting caller learns the
 * result; it leaves the container alone, so its callers remove the packet themselves.
 */
#include "sdk/conn/mq/mqtt/outgoing_queue.h"

#include <cstddef>
#include <iterator>
#include <utility>

#include "logger/logger.h"
#include "sdk/conn/mq/mqtt/mqtt_packet.h"

namespace tcd::mq::mqtt {
namespace {

// While the buffer overflows, a warning every this many dropped messages.
constexpr int64_t kDropWarnEvery = 1000;

}  // namespace

// The packet type is the high nibble of the first byte: 0x32 gives 3, a PUBLISH, while 0xC0 gives
// 12 and counts as control.
bool Outgoing::IsMessage() const { return (static_cast<uint8_t>(bytes[0]) >> 4) == kPublish; }

bool Outgoing::NeedsAck() const { return IsMessage() && QosOfEncodedPublish(bytes) > 0; }

OutgoingQueue::OutgoingQueue(uint8_t qos, int64_t buffer_size, QueueLimits limits)
    : qos_(qos), buffer_size_(buffer_size < 0 ? 0 : buffer_size), limits_(limits) {}

void OutgoingQueue::Enqueue(Outgoing o) {
  ++(o.IsMessage() ? queued_ : control_queued_);
  queued_bytes_ += o.bytes.size();
  queue_.push_back(std::move(o));
}

std::shared_ptr<Outcome> OutgoingQueue::TrackLast() {
  if (queue_.empty()) return nullptr;
  if (!queue_.back().outcome) queue_.back().outcome = std::make_shared<Outcome>();
  return queue_.back().outcome;
}

// Compares the address of the outcome, not its content, so it must be the very object TrackLast
// returned.
bool OutgoingQueue::Withdraw(const Outcome& outcome, const std::string& error) {
  // A packet begun cannot be taken back: the rest of it must follow on this connection.
  for (size_t i = head_offset_ > 0 ? 1 : 0; i < queue_.size(); ++i) {
    if (queue_[i].outcome.get() != &outcome) continue;
    Settle(queue_[i], Outcome::kFailed, error);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

void OutgoingQueue::Buffer(Outgoing message) {
  if (static_cast<int64_t>(buffer_.size()) >= buffer_size_) {
    if (!buffer_.empty()) buffer_.pop_front();
    ++dropped_;
    ++dropped_total_;
    // Warns at drops 1, 1000, 2000 and so on; dropped_ restarts at zero in Reconnected, so each
    // outage warns at its first loss.
    if (dropped_ == 1 || dropped_ % kDropWarnEvery == 0) {
      logger::Warnf("MQTT 离线缓存已满(%d 条), 本次断线已丢弃 %d 条最早的消息, 累计丢弃 %d 条",
                    buffer_size_, dropped_, dropped_total_);
    }
    // With no buffer the new message itself is the one lost, and it has been counted above.
    if (buffer_size_ == 0) return;
  }
  buffer_.push_back(std::move(message));
}

bool OutgoingQueue::Backlogged() const {
  // Both limits may be reached but not passed: with max_queued at 1000, the 1001st packet makes
  // this true.
  return queued_ + control_queued_ > limits_.max_queued || queued_bytes_ > limits_.max_queued_bytes;
}

bool OutgoingQueue::CanWrite() const {
  if (queue_.empty()) return false;
  const Outgoing& head = queue_.front();
  // A head that already has an id holds its place in the window, so it may go even when the window
  // is full; otherwise resent messages could block themselves.
  return head.id != 0 || !head.NeedsAck() || messages_with_ids_ < limits_.max_inflight;
}

void OutgoingQueue::TakeBatch(std::deque<Outgoing>* batch, size_t* offset) {
  *offset = std::exchange(head_offset_, 0);
  if (qos_ == 0) {
    // The swap hands over everything at once, so `batch` must come in empty or its old contents
    // would land in the queue.
    batch->swap(queue_);
    return;
  }
  // Stops at the first packet that has to wait, and control packets behind it wait too, which
  // keeps the order.
  while (CanWrite()) {
    Outgoing& head = queue_.front();
    if (head.NeedsAck() && head.id == 0) {
      head.id = TakeId();
      ++messages_with_ids_;
      SetPublishPacketId(head.bytes, head.id);
    }
    batch->push_back(std::move(head));
    queue_.pop_front();
  }
}

void OutgoingQueue::WrittenWhole(std::deque<Outgoing>* batch, size_t n) {
  for (size_t i = 0; i < n && !batch->empty(); ++i) {
    Outgoing o = std::move(batch->front());
    batch->pop_front();
    if (o.NeedsAck()) {
      // Written on a connection that is gone by now, it goes again on the next one.
      inflight_.push_back(std::move(o));
    } else {
      Settle(o, Outcome::kWritten, "");
    }
  }
}

void OutgoingQueue::PutBack(std::deque<Outgoing>* batch, size_t offset) {
  Prepend(batch);
  head_offset_ = offset;
}

void OutgoingQueue::Prepend(std::deque<Outgoing>* batch) {
  // The shorter side moves. While the broker is slow, a batch of hundreds comes back after every
  // write that found the socket full, with a few packets queued meanwhile; with QoS 1 and a full
  // window it is the other way round.
  if (batch->size() < queue_.size()) {
    queue_.insert(queue_.begin(), std::make_move_iterator(batch->begin()),
                  std::make_move_iterator(batch->end()));
  } else {
    batch->insert(batch->end(), std::make_move_iterator(queue_.begin()),
                  std::make_move_iterator(queue_.end()));
    // The joined packets become the queue; the moved-from leftovers end up in `batch` and are
    // cleared below.
    queue_.swap(*batch);
  }
  batch->clear();
}

void OutgoingQueue::ReturnAfterLoss(std::deque<Outgoing>* batch, size_t offset) {
  // The cut packet must go first, while it is still at the front and `offset` still refers to it.
  DropCutHead(*batch, offset);
  DropControl(*batch);
  if (buffer_size_ == 0) {
    FailEach(*batch, "MQTT 连接已断开");
    batch->clear();
    return;
  }
  Prepend(batch);
}

void OutgoingQueue::Lost() {
  // (While a writer is active it holds the packet it began; it returns it itself.)
  DropCutHead(queue_, std::exchange(head_offset_, 0));
  DropControl(queue_);
  if (buffer_size_ == 0) {
    FailEach(queue_, "MQTT 连接已断开");
    queue_.clear();
    FailEach(inflight_, "MQTT 连接已断开");
    inflight_.clear();
  }
}

OutgoingQueue::Resumed OutgoingQueue::Reconnected() {
  // Walks from newest to oldest because each push_front goes ahead of the last: window 5, 6, 7 is
  // pushed as 7, 6, 5 and leaves 5 at the head. The messages bypass Enqueue since they are still
  // counted, and they keep their ids.
  for (auto it = inflight_.rbegin(); it != inflight_.rend(); ++it) {
    SetPublishDup(it->bytes);
    queue_.push_front(std::move(*it));
  }
  inflight_.clear();
  head_offset_ = 0;
  Resumed resumed;
  resumed.dropped = std::exchange(dropped_, 0);
  resumed.from_buffer = buffer_.size();
  for (Outgoing& o : buffer_) Enqueue(std::move(o));
  buffer_.clear();
  return resumed;
}

bool OutgoingQueue::Acknowledged(uint16_t id) {
  // Acknowledgements come in the order of the messages, so the oldest one is the usual match.
  for (auto it = inflight_.begin(); it != inflight_.end(); ++it) {
    if (it->id != id) continue;
    ++acknowledged_total_;
    Settle(*it, Outcome::kWritten, "");
    inflight_.erase(it);
    return true;
  }
  return false;
}

// Ids run upwards and wrap: after 65535 comes 0, which is skipped as it means "no id", then 1 if
// it is free. At least one id must be free, or the loop does not end.
uint16_t OutgoingQueue::TakeId() {
  do {
    next_id_ = static_cast<uint16_t>(next_id_ + 1);
  } while (next_id_ == 0 || ids_used_[next_id_]);
  ids_used_[next_id_] = true;
  return next_id_;
}

// For ids taken directly with TakeId; unlike ReleaseId it leaves messages_with_ids_ alone, because
// such ids were never counted in the window.
void OutgoingQueue::GiveBackId(uint16_t id) { ids_used_[id] = false; }

size_t OutgoingQueue::DiscardBuffer() {
  size_t n = buffer_.size();
  buffer_.clear();
  return n;
}

OutgoingQueue::Leftover OutgoingQueue::FailAll(const std::string& error) {
  Leftover left;
  for (const Outgoing& o : queue_) left.unwritten += o.IsMessage() ? 1 : 0;
  left.unacknowledged = inflight_.size();
  FailEach(queue_, error);
  queue_.clear();
  head_offset_ = 0;
  FailEach(inflight_, error);
  inflight_.clear();
  return left;
}

void OutgoingQueue::Forget(const Outgoing& o) {
  --(o.IsMessage() ? queued_ : control_queued_);
  // `bytes` must have the same size here as at Enqueue, or the total drifts.
  queued_bytes_ -= o.bytes.size();
}

void OutgoingQueue::Settle(Outgoing& o, Outcome::State state, const std::string& error) {
  Forget(o);
  ReleaseId(o);
  if (o.outcome) {
    o.outcome->state = state;
    o.outcome->error = error;
  }
}

void OutgoingQueue::FailEach(std::deque<Outgoing>& packets, const std::string& error) {
  for (Outgoing& o : packets) Settle(o, Outcome::kFailed, error);
}

void OutgoingQueue::ReleaseId(Outgoing& o) {
  // Packets without an id pass through here too; lowering the count for them would make the window
  // look emptier than it is.
  if (o.id == 0) return;
  ids_used_[o.id] = false;
  --messages_with_ids_;
  o.id = 0;
}

void OutgoingQueue::DropCutHead(std::deque<Outgoing>& packets, size_t offset) {
  if (offset == 0 || packets.empty()) return;
  Outgoing& head = packets.front();
  // The message stays queued with its id, and since the caller has already let go of the offset,
  // it is written again from its first byte.
  if (head.NeedsAck() && buffer_size_ > 0) return;
  if (head.IsMessage()) {
    logger::Errorf("MQTT 消息发送中断, 已丢弃: %s", TopicOfEncodedPublish(head.bytes));
  }
  Settle(head, Outcome::kFailed, "MQTT 连接已断开");
  packets.pop_front();
}

void OutgoingQueue::DropControl(std::deque<Outgoing>& packets) {
  std::erase_if(packets, [this](Outgoing& o) {
    if (o.IsMessage()) return false;
    Settle(o, Outcome::kFailed, "MQTT 连接已断开");
    return true;
  });
}

}  // namespace tcd::mq::mqtt
