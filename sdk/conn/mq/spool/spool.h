#pragma once
// Spool: messages kept on disk until the broker has them, across broker outages and restarts of
// the process.
//
// The directory holds append-only segment files ("<first sequence number, 16 hex digits>.seg"),
// each a magic header and then records of [body length][CRC-32 of the body][body]; a file
// "acked" that names the last record the broker acknowledged (written anew, by rename, at most
// once per sync); and "LOCK", locked for as long as a process uses the directory. Records are
// read back in the order they were appended; a record is acknowledged by its sequence number,
// and a segment whose records are all acknowledged is deleted. At opening, a record that a crash
// left half written (the tail of the last segment) fails its length or checksum and is cut off
// with a warning; nothing before it is lost. Delivery is at least once: after a crash, records
// acknowledged in the last second may come again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/utils/errors.h"

namespace tcd::mq::spool {

enum class SyncMode {
  kAlways,    // every append is on disk (fdatasync) before it returns
  kInterval,  // appends are synced within a second
  kNever,     // the system writes when it likes: a power cut may lose what it had not written
};

struct SpoolSettings {
  std::string dir;
  int64_t max_bytes = int64_t{1} << 30;
  SyncMode sync = SyncMode::kInterval;
  // How large a segment grows before the next one starts; 0: an eighth of max_bytes, at most
  // 64 MiB. The oldest messages are dropped a segment at a time when the spool is full.
  int64_t segment_bytes = 0;
};

// Parses "always", "interval" or "never" (any case).
[[nodiscard]] Error ParseSyncMode(const std::string& text, SyncMode* out);

struct Message {
  uint64_t seq = 0;
  std::vector<std::string> topic;
  std::string payload;
};

class Spool {
 public:
  // Opens (or creates) the directory, locks it and reads what it holds. Warnings (records cut
  // off) go to `warnings`. Fails, naming the file, on a directory another process holds, a file
  // that is not the spool's own, or one that cannot be read.
  [[nodiscard]] static Error Open(const SpoolSettings& settings, std::unique_ptr<Spool>* out,
                                  std::vector<std::string>* warnings);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends a message at the end (durable as the sync mode says). When the spool is full, the
  // oldest segment is dropped first and its unacknowledged messages are counted as dropped.
  [[nodiscard]] Error Append(const std::vector<std::string>& topic, const std::string& payload);
  // The next messages after the last one read, up to `max`; empty when all were read.
  [[nodiscard]] Error ReadNext(size_t max, std::vector<Message>* out);
  // The next read starts again at the first unacknowledged message (after a lost connection).
  void Rewind();
  // Every message up to `seq` is with the broker.
  [[nodiscard]] Error Ack(uint64_t seq);
  // Syncs what was appended and the acknowledgement mark (also done by Close and the sync
  // thread).
  [[nodiscard]] Error Sync();
  // Syncs and closes; the destructor does it too.
  void Close();

  struct Stats {
    int64_t bytes = 0;     // on disk, segments and headers included
    int64_t messages = 0;  // not yet acknowledged
    int64_t dropped = 0;   // dropped for room since opening
  };
  Stats stats() const;

 private:
  struct Segment {
    uint64_t first = 0;  // sequence number of its first record (also its name)
    uint64_t last = 0;   // of its last record; first - 1 when it has none
    int64_t bytes = 0;
    std::string path;
  };
  Spool() = default;
  [[nodiscard]] Error Load(std::vector<std::string>* warnings);
  [[nodiscard]] Error StartSegment(uint64_t first);
  [[nodiscard]] Error DropOldest();
  [[nodiscard]] Error SyncLocked();
  void RemoveAcked();
  void SyncLoop();

  SpoolSettings settings_;
  int lock_fd_ = -1;
  mutable std::mutex mu_;
  std::deque<Segment> segments_;  // oldest first; the last one is written
  int write_fd_ = -1;
  uint64_t next_seq_ = 1;
  uint64_t acked_ = 0;       // every message up to this one is with the broker
  uint64_t read_seq_ = 0;    // the last message read
  size_t read_segment_ = 0;  // where the next read looks: segments_[read_segment_] at read_offset_
  int64_t read_offset_ = 0;
  int64_t bytes_ = 0;
  int64_t dropped_ = 0;
  bool dirty_ = false;        // appended since the last sync
  bool acked_dirty_ = false;  // acknowledged since the mark was last written
  bool closed_ = false;
  std::condition_variable wake_;
  std::thread syncer_;
};

}  // namespace tcd::mq::spool
