#pragma once
// The MQTT client's outgoing side as plain bookkeeping, apart from sockets and threads: packets
// accepted and not yet written (the queue), messages kept while the broker is unreachable (the
// offline buffer), QoS 1 messages written and awaiting acknowledgement (the window) and the
// packet ids they hold. The client calls it under its own lock and does the writing; nothing here
// blocks or touches a socket, so every rule of order and loss can be tested without a broker.
//
// A write round: TakeBatch hands out the packets that may be written now (the first possibly
// begun by an earlier round); the writer reports how many it wrote whole (WrittenWhole) and gives
// back the rest, with how far the first of them got, either to the same connection (PutBack) or,
// when the connection is gone, for the next one (ReturnAfterLoss).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tcd::mq::mqtt {

// What a caller that waits for its own packet learns.
struct Outcome {
  enum State { kPending, kWritten, kFailed } state = kPending;
  std::string error;
};

struct Outgoing {
  std::string bytes;
  std::shared_ptr<Outcome> outcome = nullptr;  // Set when someone waits for this packet.
  // QoS 1: the packet id, once the message has one (it keeps it until acknowledged).
  uint16_t id = 0;

  // A message of the window, as opposed to a control packet.
  bool IsMessage() const;
  // A message the broker acknowledges (QoS 1).
  bool NeedsAck() const;
};

struct QueueLimits {
  // Messages accepted but not yet written that publishers may leave behind before they wait
  // (control packets count as well).
  size_t max_queued = 1000;
  size_t max_queued_bytes = size_t{8} << 20;
  // QoS 1: messages written and not yet acknowledged by the broker (packet ids in use).
  size_t max_inflight = 1000;
};

class OutgoingQueue {
 public:
  // `buffer_size` 0 is the synchronous mode: nothing outlives its connection, callers learn of
  // every failure.
  OutgoingQueue(uint8_t qos, int64_t buffer_size, QueueLimits limits = {});

  // Fixed at construction; read without the owner's lock.
  uint8_t qos() const { return qos_; }
  int64_t buffer_size() const { return buffer_size_; }

  // --- accepting ---
  // Queues a packet for the current connection.
  void Enqueue(Outgoing o);
  // Keeps a message for the next connection. When full, the oldest message makes room for the
  // newest (and a warning says so now and then).
  void Buffer(Outgoing message);
  // Messages kept for the next connection; while there are any, new ones go behind them.
  size_t buffered() const { return buffer_.size(); }
  int64_t dropped_total() const { return dropped_total_; }
  // Enough is accepted and unwritten (in flight, with QoS 1) that publishers should wait.
  bool Backlogged() const;
  // Messages accepted and not yet written (a writer's batch included).
  size_t queued() const { return queued_; }
  // Gives the packet just queued (the last one) an outcome, so that its caller can wait for it or
  // withdraw it.
  std::shared_ptr<Outcome> TrackLast();
  // Takes back a packet no writer has begun, for a caller that gives up on it: it fails with
  // `error` and is never written. False when it is no longer in the queue (taken by a writer,
  // begun, written or settled).
  bool Withdraw(const Outcome& outcome, const std::string& error);
  // Whether the packet of `outcome` is the one a writer has begun and not finished.
  bool Begun(const Outcome& outcome) const {
    return head_offset_ > 0 && !queue_.empty() && queue_.front().outcome.get() == &outcome;
  }

  // --- writing ---
  // Whether the head of the queue may be written now: a QoS 1 message without a packet id waits
  // while the window is full.
  bool CanWrite() const;
  // Moves the packets that may be written now into `batch`, giving each QoS 1 message a packet
  // id; `*offset` is how many bytes of the first one an earlier round wrote.
  void TakeBatch(std::deque<Outgoing>* batch, size_t* offset);
  // The first `n` packets of `batch` were written whole: they leave it. A QoS 1 message waits in
  // the window for its acknowledgement; any other packet is done.
  void WrittenWhole(std::deque<Outgoing>* batch, size_t n);
  // The rest of a batch, its first packet begun (`offset` bytes), back to the head of the queue,
  // ahead of what was queued meanwhile, for the same connection.
  void PutBack(std::deque<Outgoing>* batch, size_t offset);
  // The rest of a batch whose connection is gone. The packet it had begun cannot be finished on
  // another connection (a QoS 1 message goes again whole); the rest goes first on the next one,
  // or fails for its waiting callers in the synchronous mode.
  void ReturnAfterLoss(std::deque<Outgoing>* batch, size_t offset);

  // --- the connection ---
  // The connection is gone. A packet it had begun is dropped; in the synchronous mode everything
  // queued and in flight fails.
  void Lost();
  struct Resumed {
    size_t from_buffer = 0;  // Messages moved from the offline buffer.
    int64_t dropped = 0;     // Messages the offline buffer lost in this outage.
  };
  // A new connection: what the last one left unacknowledged goes first (marked as sent before),
  // then what it left unwritten, then the offline buffer.
  Resumed Reconnected();
  // The broker took message `id` (unknown ids are from before a reconnection, already sent
  // again). True when a message left the window.
  bool Acknowledged(uint16_t id);
  // QoS 1: messages written and awaiting acknowledgement, and acknowledgements so far.
  size_t inflight() const { return inflight_.size(); }
  uint64_t acknowledged_total() const { return acknowledged_total_; }

  // --- packet ids, shared with requests that wait for an acknowledgement ---
  uint16_t TakeId();
  void GiveBackId(uint16_t id);

  // --- the end ---
  // Empties the offline buffer; returns how many messages it held.
  size_t DiscardBuffer();
  struct Leftover {
    size_t unwritten = 0;       // Messages never written.
    size_t unacknowledged = 0;  // Messages written and not acknowledged.
  };
  // Fails everything queued and in flight with `error`.
  Leftover FailAll(const std::string& error);

 private:
  void Forget(const Outgoing& o);
  void Settle(Outgoing& o, Outcome::State state, const std::string& error);
  void FailEach(std::deque<Outgoing>& packets, const std::string& error);
  void ReleaseId(Outgoing& o);
  void DropCutHead(std::deque<Outgoing>& packets, size_t offset);
  // Control packets belong to their session: a new one starts without them.
  void DropControl(std::deque<Outgoing>& packets);
  // Moves `batch` to the head of the queue, ahead of what was queued meanwhile; empties `batch`.
  void Prepend(std::deque<Outgoing>* batch);

  const uint8_t qos_;
  const int64_t buffer_size_;
  const QueueLimits limits_;

  std::deque<Outgoing> queue_;
  size_t head_offset_ = 0;       // Bytes of queue_.front() already written.
  size_t queued_ = 0;            // Messages.
  size_t control_queued_ = 0;    // Control packets.
  size_t queued_bytes_ = 0;      // Both.
  std::deque<Outgoing> buffer_;  // The offline buffer.
  int64_t dropped_ = 0;          // In the current outage.
  int64_t dropped_total_ = 0;    // Since the start.
  // QoS 1: messages written and awaiting acknowledgement, oldest first.
  std::deque<Outgoing> inflight_;
  std::vector<bool> ids_used_ = std::vector<bool>(65536, false);
  size_t messages_with_ids_ = 0;
  uint64_t acknowledged_total_ = 0;
  uint16_t next_id_ = 0;
};

}  // namespace tcd::mq::mqtt
