#pragma once
// The framing loop: reads a byte stream into a receive buffer and asks a split step for packets
// over all unconsumed bytes. The buffer grows with the bytes it holds up to its capacity (and
// falls back to its first size once it is empty); a packet, with whatever precedes it, must fit
// into the capacity.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sdk/utils/errors.h"

namespace tcd::tcp {

// What one read gave: bytes (n > 0), nothing (n == 0, not ended), the end of the stream, or an
// error.
struct ReadOutcome {
  size_t n = 0;
  bool eof = false;
  Error error;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Waits for at least one byte, the end of the stream or an error.
  virtual ReadOutcome Read(uint8_t* buf, size_t len) = 0;
};

// The split step's verdict over the unconsumed bytes.
struct SplitStep {
  enum class Kind { kAdvance, kEnd, kError };
  Kind kind = Kind::kAdvance;
  int64_t advance = 0;
  // With kAdvance: the packet as [start, start + length) of the offered bytes, when one was cut.
  bool has_packet = false;
  size_t start = 0;
  size_t length = 0;
  Error error;

  static SplitStep Wait() { return {}; }
  static SplitStep Advance(int64_t n) {
    SplitStep s;
    s.advance = n;
    return s;
  }
  static SplitStep Packet(int64_t next, size_t start, size_t length) {
    SplitStep s;
    s.advance = next;
    s.has_packet = true;
    s.start = start;
    s.length = length;
    return s;
  }
  static SplitStep End() {
    SplitStep s;
    s.kind = Kind::kEnd;
    return s;
  }
  static SplitStep Fail(Error e) {
    SplitStep s;
    s.kind = Kind::kError;
    s.error = std::move(e);
    return s;
  }
};

// The framing step pushed by its caller: bytes come in as they arrive (Room, then Commit), the
// end of the stream with End, and Offer hands the unconsumed bytes to the split step and cuts
// the packets. The pull loop below and the connections' reception (driven by readiness
// events) run on it alike.
class Framer {
 public:
  using SplitFn = std::function<SplitStep(std::span<const uint8_t> unconsumed, bool ended)>;
  using PacketFn = std::function<bool(std::span<const uint8_t> packet)>;
  struct Stop {
    // Empty for a clean end of the stream (or a stop asked for by the packet callback).
    Error error;
    // True when the error is the stream's end (the peer closed it) rather than a failure.
    bool clean_end = false;
  };
  static constexpr size_t kInitialSize = 4096;

  explicit Framer(size_t capacity);

  // Offers the unconsumed bytes until the split step waits for more; after a drop the rest is
  // offered again only when more bytes arrive. A value when the stream is done with.
  std::optional<Stop> Offer(const SplitFn& split, const PacketFn& on_packet);
  // Free space for the next read, made first (moving the unconsumed bytes to the front, growing
  // the buffer up to its capacity); an error when the unconsumed bytes fill the capacity.
  [[nodiscard]] Error Room(std::span<uint8_t>* out);
  // `n` bytes were read into the room.
  void Commit(size_t n);
  // The stream ended: cleanly with an empty `read_error`. Offer then gives the last word.
  void End(Error read_error);

  size_t capacity() const { return capacity_; }
  size_t allocated() const { return buf_.size(); }
  uint64_t received() const { return received_; }
  bool ended() const { return ended_; }

 private:
  Stop StopWith(Error err) const;

  size_t capacity_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last unconsumed byte
  bool ended_ = false;
  Error read_error_;
  uint64_t received_ = 0;
};

class FramingLoop {
 public:
  // Called with all unconsumed bytes and whether the stream has ended.
  using SplitFn = Framer::SplitFn;
  // Called with each packet; the bytes point into the receive buffer and are valid only during the
  // call. Returning false stops the loop.
  using PacketFn = Framer::PacketFn;

  static constexpr int kMaxEmptyReads = 100;

  // The buffer's size to begin with (or the capacity, if smaller).
  static constexpr size_t kInitialSize = Framer::kInitialSize;

  explicit FramingLoop(size_t capacity);

  using Stop = Framer::Stop;

  // Runs until the stream ends, an error stops the loop, or `on_packet` returns false. A packet cut
  // while a read error is recorded is not handed out: the loop stops with the read error.
  Stop Run(ByteSource& source, const SplitFn& split, const PacketFn& on_packet);

  size_t capacity() const { return framer_.capacity(); }
  // The bytes the buffer holds room for now.
  size_t allocated() const { return framer_.allocated(); }
  // Bytes read so far.
  uint64_t received() const { return framer_.received(); }

 private:
  Framer framer_;
};

}  // namespace tcd::tcp
