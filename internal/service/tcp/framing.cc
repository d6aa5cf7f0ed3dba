/*
 * Cuts a byte stream into packets with a split function supplied by the caller. One round is
 * Offer, then Room for free space, then Commit for the bytes read or End when the stream is over;
 * the next Offer after End always yields a Stop. The unconsumed bytes are those from start_ up to
 * end_ in buf_. FramingLoop::Run drives these rounds from a ByteSource.
 */
#include "internal/service/tcp/framing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "sdk/utils/format.h"

namespace tcd::tcp {

// capacity_ has to stay declared before buf_, whose size is computed from it. A capacity of 100
// allocates 100 bytes, one of 10000 starts with 4096.
Framer::Framer(size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), buf_(std::min(capacity_, kInitialSize)) {}

// A recorded read error takes precedence over the split step's own failure, which may only be a
// result of the cut stream.
Framer::Stop Framer::StopWith(Error err) const {
  if (read_error_) return Stop{read_error_, false};
  return Stop{std::move(err), false};
}

std::optional<Framer::Stop> Framer::Offer(const SplitFn& split, const PacketFn& on_packet) {
  bool offer_again = true;
  // Once the stream has ended, the split step is asked even with no bytes left, so it can still
  // report the end or a last packet.
  while (offer_again && (end_ > start_ || ended_)) {
    offer_again = false;
    std::span<const uint8_t> unconsumed(buf_.data() + start_, end_ - start_);
    SplitStep step = split(unconsumed, ended_);
    switch (step.kind) {
      case SplitStep::Kind::kError:
        return StopWith(step.error);
      case SplitStep::Kind::kEnd:
        if (read_error_) return Stop{read_error_, false};
        on_packet(std::span<const uint8_t>());
        return Stop{Error(), true};
      case SplitStep::Kind::kAdvance:
        break;
    }
    // Checked before the unsigned comparison, where a negative number would turn into a huge one
    // and get the wrong message.
    if (step.advance < 0)
      return StopWith(Error::New(Sprintf("拆包结果前进字节数 %d 为负数", step.advance)));
    if (static_cast<uint64_t>(step.advance) > unconsumed.size())
      return StopWith(Error::New(Sprintf("拆包结果前进字节数 %d 超出未处理的数据长度 %d",
                                         step.advance, unconsumed.size())));
    if (step.has_packet) {
      if (read_error_) return Stop{read_error_, false};
      // The packet stays valid until the callback returns; consuming happens after it.
      std::span<const uint8_t> packet(buf_.data() + start_ + step.start, step.length);
      bool go_on = on_packet(packet);
      // Consumed even when the callback asks to stop, so a later Offer does not repeat the packet.
      // With Packet(6, 2, 4) the callback sees bytes 2 to 5 and start_ moves by 6.
      start_ += static_cast<size_t>(step.advance);
      if (!go_on) return Stop{Error(), false};
      offer_again = true;
      continue;
    }
    start_ += static_cast<size_t>(step.advance);
  }
  // After the end of the stream the rest is discarded.
  if (ended_) return read_error_ ? Stop{read_error_, false} : Stop{Error(), true};
  return std::nullopt;
}

Error Framer::Room(std::span<uint8_t>* out) {
  // An emptied buffer that had grown goes back to its first size, so that a connection holds a
  // large buffer only while it needs one. The unconsumed bytes move to the front when the
  // buffer's end is reached or more than half of it has been consumed.
  if (start_ == end_ && buf_.size() > kInitialSize) {
    // The swap releases the large allocation; shrinking with resize would keep it.
    std::vector<uint8_t>(std::min(capacity_, kInitialSize)).swap(buf_);
    start_ = end_ = 0;
  }
  if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size() && buf_.size() < capacity_) {
    // Doubles up to the capacity: with 10000, the sizes are 4096, 8192 and 10000.
    const size_t grown = std::min(capacity_, std::max<size_t>(buf_.size(), 1) * 2);
    try {
      buf_.resize(grown);
    } catch (const std::bad_alloc&) {
      return Error::New(Sprintf("接收缓冲区扩大到 %d 字节失败: 内存不足, 未处理的数据 %d 字节",
                                grown, end_ - start_));
    }
  }
  // Past this check at least one byte is free, so a source is not asked for a zero-length read,
  // which recv would answer like the end of the stream.
  if (end_ - start_ == capacity_) {
    return Error::New(
        Sprintf("接收缓冲区已满: 未处理的数据已占满 %d 字节, 数据包及其之前的数据必须能放入 "
                "bufferSize",
                capacity_));
  }
  *out = std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_);
  return Error();
}

// `n` must not exceed the room last handed out; it is not checked here.
void Framer::Commit(size_t n) {
  end_ += n;
  received_ += n;
}

void Framer::End(Error read_error) {
  ended_ = true;
  if (read_error && !read_error_) read_error_ = std::move(read_error);
}

FramingLoop::FramingLoop(size_t capacity) : framer_(capacity) {}

FramingLoop::Stop FramingLoop::Run(ByteSource& source, const SplitFn& split,
                                   const PacketFn& on_packet) {
  int empty_reads = 0;
  for (;;) {
    if (std::optional<Stop> stop = framer_.Offer(split, on_packet)) return *stop;
    std::span<uint8_t> room;
    if (Error e = framer_.Room(&room)) return Stop{std::move(e), false};
    ReadOutcome r = source.Read(room.data(), room.size());
    if (r.n > 0) {
      // Bytes are committed before an error or end from the same read is recorded, so the split
      // step still sees them.
      framer_.Commit(r.n);
      empty_reads = 0;
    }
    if (r.error) {
      framer_.End(r.error);
    } else if (r.eof) {
      framer_.End(Error());
    } else if (r.n == 0 && ++empty_reads > kMaxEmptyReads) {
      // Reached on the 101st empty read in a row; it keeps a source that returns nothing from
      // spinning this loop forever.
      return Stop{Error::New("连续多次读取没有数据也没有错误"), false};
    }
  }
}

}  // namespace tcd::tcp
