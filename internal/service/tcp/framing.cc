#include "internal/service/tcp/framing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "sdk/utils/format.h"

namespace tcd::tcp {

FramingLoop::FramingLoop(size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), buf_(std::min(capacity_, kInitialSize)) {}

FramingLoop::Stop FramingLoop::Run(ByteSource& source, const SplitFn& split,
                                   const PacketFn& on_packet) {
  size_t start = 0;  // first unconsumed byte
  size_t end = 0;    // one past the last unconsumed byte
  bool ended = false;
  Error read_error;  // a failed read; the end of the stream is `ended` without an error
  int empty_reads = 0;

  auto stop_with = [&](Error err) -> Stop {
    if (read_error) return Stop{read_error, false};
    return Stop{std::move(err), false};
  };

  for (;;) {
    // 1. Offer the unconsumed bytes (and once more after the stream ended).
    bool offer_again = true;
    while (offer_again && (end > start || ended)) {
      offer_again = false;
      std::span<const uint8_t> unconsumed(buf_.data() + start, end - start);
      SplitStep step = split(unconsumed, ended);
      switch (step.kind) {
        case SplitStep::Kind::kError:
          return stop_with(step.error);
        case SplitStep::Kind::kEnd:
          if (read_error) return Stop{read_error, false};
          on_packet(std::span<const uint8_t>());
          return Stop{Error(), true};
        case SplitStep::Kind::kAdvance:
          break;
      }
      if (step.advance < 0)
        return stop_with(Error::New(Sprintf("拆包结果前进字节数 %d 为负数", step.advance)));
      if (static_cast<uint64_t>(step.advance) > unconsumed.size())
        return stop_with(Error::New(Sprintf("拆包结果前进字节数 %d 超出未处理的数据长度 %d",
                                            step.advance, unconsumed.size())));
      if (step.has_packet) {
        if (read_error) return Stop{read_error, false};
        // The packet stays valid until the callback returns; consuming happens after it.
        std::span<const uint8_t> packet(buf_.data() + start + step.start, step.length);
        bool go_on = on_packet(packet);
        start += static_cast<size_t>(step.advance);
        if (!go_on) return Stop{Error(), false};
        offer_again = true;
        continue;
      }
      start += static_cast<size_t>(step.advance);
    }

    // 2. After the end of the stream the rest is discarded.
    if (ended) return read_error ? Stop{read_error, false} : Stop{Error(), true};

    // 3. Make room: move the unconsumed bytes to the front when the buffer's end is reached or
    // more than half of it has been consumed. An emptied buffer that had grown goes back to its
    // first size, so that a connection holds a large buffer only while it needs one.
    if (start == end && buf_.size() > kInitialSize) {
      std::vector<uint8_t>(std::min(capacity_, kInitialSize)).swap(buf_);
      start = end = 0;
    }
    if (start > 0 && (end == buf_.size() || start > buf_.size() / 2)) {
      std::memmove(buf_.data(), buf_.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf_.size() && buf_.size() < capacity_) {
      const size_t grown = std::min(capacity_, std::max<size_t>(buf_.size(), 1) * 2);
      try {
        buf_.resize(grown);
      } catch (const std::bad_alloc&) {
        return stop_with(Error::New(Sprintf(
            "接收缓冲区扩大到 %d 字节失败: 内存不足, 未处理的数据 %d 字节", grown, end - start)));
      }
    }
    if (end - start == capacity_) {
      return stop_with(Error::New(
          Sprintf("接收缓冲区已满: 未处理的数据已占满 %d 字节, 数据包及其之前的数据必须能放入 "
                  "bufferSize",
                  capacity_)));
    }

    // 4. Read once into the free space.
    ReadOutcome r = source.Read(buf_.data() + end, buf_.size() - end);
    if (r.n > 0) {
      end += r.n;
      received_ += r.n;
      empty_reads = 0;
    }
    if (r.error) {
      read_error = r.error;
      ended = true;
    } else if (r.eof) {
      ended = true;
    } else if (r.n == 0 && ++empty_reads > kMaxEmptyReads) {
      return stop_with(Error::New("连续多次读取没有数据也没有错误"));
    }
  }
}

}  // namespace tcd::tcp
