// Drives the framing loop with a byte stream and split results both taken from the fuzz input,
// the split results within the rules the script adapter enforces (a packet lies within the
// unconsumed bytes and moves past at least one byte; an advance may be anything). A model of the
// stream checks that every offer is exactly the unconsumed bytes, that packets are the bytes
// asked for, that the loop reads only into free space and never after the end, that it offers no
// more often than reads and packets allow, and that it stops the way the last decision demands.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/require.h"
#include "internal/service/tcp/framing.h"
#include "sdk/utils/errors.h"

namespace {

using tcd::fuzz::Require;

bool SameBytes(std::span<const uint8_t> a, const std::vector<uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// How the last split decision must end the run, if it does.
enum class Expect { kNothing, kSplitError, kBadAdvance, kEnd, kCallbackStop };

struct Packet {
  size_t start, length, next;
};

class Harness : public tcd::tcp::ByteSource {
 public:
  Harness(FuzzedDataProvider& in, size_t capacity) : in_(in), capacity_(capacity) {}

  tcd::tcp::ReadOutcome Read(uint8_t* buf, size_t len) override {
    Require(!ended_);
    Require(len > 0 && pending_.size() + len <= capacity_);
    ++reads_;
    tcd::tcp::ReadOutcome r;
    const int op = in_.remaining_bytes() == 0 ? 0 : in_.ConsumeIntegralInRange(0, 7);
    if (op == 1 || op == 4) r.error = tcd::Error::New("read failed");
    if (op == 0 || op == 3) r.eof = true;
    if (op >= 3 && op != 5) {
      std::vector<uint8_t> bytes =
          in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(1, len));
      std::copy(bytes.begin(), bytes.end(), buf);
      r.n = bytes.size();
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    empty_reads_ = r.n > 0 ? 0 : empty_reads_ + 1;
    if (r.error) read_error_ = r.error.Text();
    if (r.error || r.eof) ended_ = true;
    return r;
  }

  tcd::tcp::SplitStep Split(std::span<const uint8_t> unconsumed, bool ended) {
    Require(expect_ == Expect::kNothing && !packet_);
    Require(ended == ended_);
    Require(SameBytes(unconsumed, pending_));
    Require(++splits_ <= reads_ + packets_);
    const auto size = static_cast<int64_t>(unconsumed.size());
    switch (in_.remaining_bytes() == 0 ? 0 : in_.ConsumeIntegralInRange(0, 5)) {
      case 1: {
        const int64_t n = in_.ConsumeIntegralInRange<int64_t>(0, size);
        pending_.erase(pending_.begin(), pending_.begin() + n);
        return tcd::tcp::SplitStep::Advance(n);
      }
      case 2: {
        if (size == 0) break;
        Packet p;
        p.start = in_.ConsumeIntegralInRange<size_t>(0, size - 1);
        p.length = in_.ConsumeIntegralInRange<size_t>(1, size - p.start);
        p.next = in_.ConsumeIntegralInRange<size_t>(1, size);
        packet_ = p;
        return tcd::tcp::SplitStep::Packet(static_cast<int64_t>(p.next), p.start, p.length);
      }
      case 3: {
        expect_ = Expect::kBadAdvance;
        return tcd::tcp::SplitStep::Advance(in_.ConsumeBool()
                                                ? -in_.ConsumeIntegralInRange<int64_t>(1, 9)
                                                : size + in_.ConsumeIntegralInRange(1, 9));
      }
      case 4:
        expect_ = Expect::kEnd;
        return tcd::tcp::SplitStep::End();
      case 5:
        expect_ = Expect::kSplitError;
        return tcd::tcp::SplitStep::Fail(tcd::Error::New("split failed"));
      default:
        break;
    }
    return tcd::tcp::SplitStep::Wait();
  }

  bool OnPacket(std::span<const uint8_t> packet) {
    Require(read_error_.empty());
    if (expect_ == Expect::kEnd) {
      Require(packet.empty() && !end_seen_);
      end_seen_ = true;
      return true;
    }
    Require(packet_.has_value());
    const Packet p = *packet_;
    packet_.reset();
    Require(SameBytes(packet, std::vector<uint8_t>(pending_.begin() + p.start,
                                                   pending_.begin() + p.start + p.length)));
    pending_.erase(pending_.begin(), pending_.begin() + p.next);
    ++packets_;
    const bool go_on = in_.ConsumeBool() || in_.remaining_bytes() == 0;
    if (!go_on) expect_ = Expect::kCallbackStop;
    return go_on;
  }

  void CheckStop(const tcd::tcp::FramingLoop::Stop& stop) const {
    const std::string text = stop.error ? stop.error.Text() : "";
    // A recorded read failure wins over whatever the split step decided.
    if (!read_error_.empty() && expect_ != Expect::kCallbackStop) {
      Require(text == read_error_ && !stop.clean_end);
      return;
    }
    switch (expect_) {
      case Expect::kSplitError:
        Require(text == "split failed" && !stop.clean_end);
        return;
      case Expect::kBadAdvance:
        Require(!text.empty() && !stop.clean_end);
        return;
      case Expect::kEnd:
        Require(text.empty() && stop.clean_end && end_seen_);
        return;
      case Expect::kCallbackStop:
        Require(text.empty() && !stop.clean_end);
        return;
      case Expect::kNothing:
        break;
    }
    Require(!packet_);
    if (ended_) {
      Require(text.empty() && stop.clean_end);
    } else {
      // Only a full buffer or a source that keeps giving nothing stops a running stream.
      Require(!text.empty() && !stop.clean_end);
      Require(pending_.size() == capacity_ || empty_reads_ > tcd::tcp::FramingLoop::kMaxEmptyReads);
    }
  }

 private:
  FuzzedDataProvider& in_;
  const size_t capacity_;
  std::vector<uint8_t> pending_;  // delivered and not yet consumed
  bool ended_ = false;
  std::string read_error_;
  int empty_reads_ = 0;
  size_t reads_ = 0, splits_ = 0, packets_ = 0;
  Expect expect_ = Expect::kNothing;
  std::optional<Packet> packet_;  // asked for and not yet handed out
  bool end_seen_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t capacity = in.ConsumeIntegralInRange<size_t>(1, 64);
  Harness h(in, capacity);
  tcd::tcp::FramingLoop loop(capacity);
  Require(loop.capacity() == capacity);
  const tcd::tcp::FramingLoop::Stop stop = loop.Run(
      h, [&](std::span<const uint8_t> u, bool ended) { return h.Split(u, ended); },
      [&](std::span<const uint8_t> p) { return h.OnPacket(p); });
  h.CheckStop(stop);
  return 0;
}
