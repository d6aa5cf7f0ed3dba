#pragma once
// Publishing in batches. While a PublishBatch is open on a thread, a client may keep the messages
// that thread publishes in its outgoing queue instead of writing each one at once, and write them
// together when the batch is flushed: one system call for many messages. Everything else about a
// publish stays as it is: the order of messages, the offline buffer, the backlog limits and
// deadlines, the errors reported. Batches are per thread; a batch opened inside another one is
// part of the outer one.
//
// A reader that turns one read of a device into many messages opens a batch for its life and
// flushes it before it waits for the next read.

#include <memory>
#include <utility>
#include <vector>

namespace tcd::mq {

// What a client implements to take part.
class BatchedWriter : public std::enable_shared_from_this<BatchedWriter> {
 public:
  virtual ~BatchedWriter() = default;
  // Writes what the publishes of a batch left in the queue (without waiting for a slow peer).
  virtual void FlushBatched() = 0;
};

class PublishBatch {
 public:
  PublishBatch() : outer_(current_ == nullptr) {
    if (outer_) current_ = this;
  }
  ~PublishBatch() {
    if (!outer_) return;
    Flush();
    current_ = nullptr;
  }
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

  // Writes what this thread's publishes have left queued so far.
  void Flush() {
    if (!outer_ || writers_.empty()) return;
    std::vector<std::pair<BatchedWriter*, std::weak_ptr<BatchedWriter>>> writers;
    writers.swap(writers_);
    for (auto& [raw, weak] : writers) {
      if (auto w = weak.lock()) w->FlushBatched();
    }
  }

  // For clients, from a publish: whether the calling thread has a batch open, which then flushes
  // `writer` too. A client that was given true may leave the message queued.
  static bool Join(BatchedWriter& writer) {
    PublishBatch* b = current_;
    if (b == nullptr) return false;
    std::weak_ptr<BatchedWriter> weak = writer.weak_from_this();
    for (auto& [raw, held] : b->writers_) {
      if (raw != &writer) continue;
      if (held.expired()) held = weak;  // a writer gone, and another one at its address
      return !held.expired();
    }
    // A writer not owned by a shared_ptr cannot be held safely: it writes at once.
    if (weak.expired()) return false;
    b->writers_.emplace_back(&writer, std::move(weak));
    return true;
  }

 private:
  static inline thread_local PublishBatch* current_ = nullptr;
  const bool outer_;
  std::vector<std::pair<BatchedWriter*, std::weak_ptr<BatchedWriter>>> writers_;
};

}  // namespace tcd::mq
