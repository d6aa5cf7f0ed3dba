/*
 * Drives FramingLoop with a scripted byte source and pins down when the split step is called,
 * which bytes it is offered and how a run ends. A test queues chunks in a ScriptedSource, passes
 * Run a split lambda and a packet callback, and compares what both saw with an exact transcript.
 * The lambda receives the unconsumed bytes and an ended flag, and answers Packet, Advance, Wait,
 * End or Fail. The transcripts depend on arrival boundaries, which hold because one Read never
 * joins two chunks.
 */
#include "internal/service/tcp/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace tcd::tcp {
namespace {

// Hands out scripted chunks, then the end of the stream (or an error).
class ScriptedSource : public ByteSource {
 public:
  explicit ScriptedSource(std::deque<std::string> chunks, Error final_error = Error())
      : chunks_(std::move(chunks)), final_error_(std::move(final_error)) {}
  ReadOutcome Read(uint8_t* buf, size_t len) override {
    ++reads;
    // Once the script is used up, each further read repeats the same outcome: the final error if
    // one was given, otherwise a plain end of stream.
    if (chunks_.empty())
      return final_error_ ? ReadOutcome{0, false, final_error_} : ReadOutcome{0, true, Error()};
    std::string& c = chunks_.front();
    // A chunk longer than the request is spread over several reads: asked for 8 bytes at a time,
    // "0123456789" comes out as 8 bytes and then 2.
    size_t n = std::min(len, c.size());
    std::copy(c.begin(), c.begin() + n, buf);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return ReadOutcome{n, false, Error()};
  }
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  Error final_error_;
};

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

struct Recorder {
  std::vector<std::string> offered;  // what the split step saw, "|E" marks ended
  std::vector<std::string> packets;
  // The returned callback captures this, so the Recorder has to outlive the run that uses it.
  FramingLoop::PacketFn packet_fn() {
    return [this](std::span<const uint8_t> p) {
      // The span is only a view into bytes the recorder does not own, hence the copy into a
      // string.
      packets.push_back(Text(p));
      return true;
    };
  }
};

// All ten bytes arrive in one read. Packet(4, 0, 4) consumes 4 bytes and delivers 4 from offset 0,
// so the step is offered 10, then 6, then 2 bytes with no new arrival between them. Wait on "89"
// makes the loop read again, which finds the end.
TEST(FramingLoopTest, PacketIsCutAndTheRestOfferedAgainAtOnce) {
  ScriptedSource src({"0123456789"});
  Recorder rec;
  FramingLoop loop(64);
  auto stop = loop.Run(
      src,
      [&](std::span<const uint8_t> b, bool ended) {
        rec.offered.push_back(Text(b) + (ended ? "|E" : ""));
        if (b.size() >= 4) return SplitStep::Packet(4, 0, 4);
        return ended ? SplitStep::End() : SplitStep::Wait();
      },
      rec.packet_fn());
  EXPECT_FALSE(stop.error);
  EXPECT_TRUE(stop.clean_end);
  EXPECT_EQ(rec.offered, (std::vector<std::string>{"0123456789", "456789", "89", "89|E"}));
  // The leftover "89" is not delivered. The last entry is the empty packet that the loop passes on
  // after a clean end.
  EXPECT_EQ(rec.packets, (std::vector<std::string>{"0123", "4567", ""}));
}

TEST(FramingLoopTest, AfterADropTheRestWaitsForTheNextArrival) {
  ScriptedSource src({"xxAB", "CD"});
  Recorder rec;
  FramingLoop loop(64);
  loop.Run(
      src,
      [&](std::span<const uint8_t> b, bool ended) {
        rec.offered.push_back(Text(b) + (ended ? "|E" : ""));
        // Drops the two leading bytes without producing a packet, which leaves "AB" in the buffer.
        if (b.size() > 0 && b[0] == 'x') return SplitStep::Advance(2);
        if (b.size() >= 4) return SplitStep::Packet(4, 0, 4);
        return ended ? SplitStep::End() : SplitStep::Wait();
      },
      rec.packet_fn());
  // "AB" alone is missing from the list: unlike after a packet, the remainder is held back until
  // "CD" has joined it.
  EXPECT_EQ(rec.offered, (std::vector<std::string>{"xxAB", "ABCD", "|E"}));
  EXPECT_EQ(rec.packets, (std::vector<std::string>{"ABCD", ""}));
}

TEST(FramingLoopTest, FailuresStopTheLoop) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    Error read_error;
    SplitStep step;
    size_t capacity;
    std::string error_has;
  };
  // With capacity 8, the ten-byte chunk fills the buffer while the step keeps waiting, so no
  // progress is possible. The advance cases hold 3 bytes, which makes 4 one too many.
  const Case cases[] = {
      {"buffer full", {"0123456789"}, Error(), SplitStep::Wait(), 8, "接收缓冲区已满"},
      {"advance beyond input", {"abc"}, Error(), SplitStep::Advance(4), 8, "超出"},
      {"negative advance", {"abc"}, Error(), SplitStep::Advance(-1), 8, "负数"},
      {"split error", {"abc"}, Error(), SplitStep::Fail(Error::New("boom")), 8, "boom"},
      // A recorded read error wins over the split step's own error.
      {"read error first",
       {},
       Error::New("connection reset by peer"),
       SplitStep::Fail(Error::New("boom")),
       8,
       "connection reset by peer"},
  };
  for (const auto& c : cases) {
    ScriptedSource src(c.chunks, c.read_error);
    FramingLoop loop(c.capacity);
    // The step answers the same way whatever it is offered, so the step, the capacity and the read
    // error of the case alone decide how the run ends.
    auto stop = loop.Run(
        src, [&](std::span<const uint8_t>, bool) { return c.step; },
        [](std::span<const uint8_t>) { return true; });
    ASSERT_TRUE(stop.error) << c.name;
    EXPECT_NE(stop.error.Text().find(c.error_has), std::string::npos)
        << c.name << ": " << stop.error.Text();
  }
}

TEST(FramingLoopTest, ReadErrorWithNothingUnconsumedOffersAnEmptyBufferOnce) {
  ScriptedSource src({}, Error::New("read: connection reset by peer"));
  Recorder rec;
  FramingLoop loop(16);
  auto stop = loop.Run(
      src,
      [&](std::span<const uint8_t> b, bool ended) {
        rec.offered.push_back(Text(b) + (ended ? "|E" : ""));
        // Even though the step answers End here, the recorded read error decides the result: the
        // stop carries the error and is not a clean end.
        return ended ? SplitStep::End() : SplitStep::Wait();
      },
      rec.packet_fn());
  EXPECT_EQ(rec.offered, (std::vector<std::string>{"|E"}));
  EXPECT_TRUE(rec.packets.empty());  // the final empty packet is not processed after an error
  ASSERT_TRUE(stop.error);
  EXPECT_FALSE(stop.clean_end);
}

TEST(FramingLoopTest, ReadsThatBringNothingForeverStopTheLoop) {
  class Empty : public ByteSource {
   public:
    // Returns no bytes, no end and no error, so without a limit of its own the loop would spin
    // here for good.
    ReadOutcome Read(uint8_t*, size_t) override { return {}; }
  } src;
  FramingLoop loop(16);
  auto stop = loop.Run(
      src, [](std::span<const uint8_t>, bool) { return SplitStep::Wait(); },
      [](std::span<const uint8_t>) { return true; });
  EXPECT_TRUE(stop.error);
}

TEST(FramingLoopTest, SmallBuffersCompactAndCarryALongStream) {
  // 200 frames of 5 bytes through a 7-byte buffer, arriving in uneven chunks.
  std::string stream;
  // Frames run from "<100>" to "<299>", each exactly 5 bytes, 1000 bytes in total.
  for (int i = 0; i < 200; ++i) stream += "<" + std::to_string(100 + i) + ">";
  std::deque<std::string> chunks;
  for (size_t i = 0; i < stream.size(); i += 3) chunks.push_back(stream.substr(i, 3));
  ScriptedSource src(chunks);
  Recorder rec;
  // Seven bytes hold one frame and at most 2 bytes of the next, so the leftover has to move to the
  // front again and again for the stream to pass.
  FramingLoop loop(7);
  auto stop = loop.Run(
      src,
      [&](std::span<const uint8_t> b, bool ended) {
        // Consumes the whole frame but delivers 3 bytes from offset 1, so "<100>" becomes "100".
        if (b.size() >= 5) return SplitStep::Packet(5, 1, 3);
        return ended ? SplitStep::End() : SplitStep::Wait();
      },
      rec.packet_fn());
  EXPECT_TRUE(stop.clean_end) << stop.error.Text();
  // 200 frames plus the empty packet of the clean end; index 199 is therefore the last real frame.
  ASSERT_EQ(rec.packets.size(), 201u);
  EXPECT_EQ(rec.packets.front(), "100");
  EXPECT_EQ(rec.packets[199], "299");
}

// A large capacity costs memory only while a large packet is held: the buffer starts small, grows
// to hold the packet (which must still fit into the capacity), and shrinks once it is consumed.
TEST(FramingLoopTest, TheBufferGrowsWithTheBytesHeldAndShrinksWhenEmptied) {
  const std::string big(300000, 'b');
  // The third chunk is 2 MiB without a '<', twice the capacity, so it can only end in the
  // buffer-full error.
  ScriptedSource src({"<" + big + ">", "<s>", std::string(2 << 20, 'x')});
  FramingLoop loop(1 << 20);
  EXPECT_EQ(loop.allocated(), FramingLoop::kInitialSize);
  std::vector<size_t> allocated;  // when each packet was cut
  std::vector<size_t> sizes;
  auto stop = loop.Run(
      src,
      [&](std::span<const uint8_t> b, bool ended) {
        if (!b.empty() && b[0] == '<') {
          auto close = std::find(b.begin(), b.end(), '>');
          if (close != b.end()) {
            const auto n = static_cast<int64_t>(close - b.begin()) + 1;
            return SplitStep::Packet(n, 0, static_cast<size_t>(n));
          }
        }
        return ended ? SplitStep::End() : SplitStep::Wait();
      },
      [&](std::span<const uint8_t> p) {
        sizes.push_back(p.size());
        // Sampled inside the callback, while the loop still holds the packet; after Run the size
        // would no longer show the growth.
        allocated.push_back(loop.allocated());
        return true;
      });
  ASSERT_EQ(sizes, (std::vector<size_t>{300002, 3}));
  EXPECT_GE(allocated[0], 300002u);
  // The second packet is 3 bytes long, so the buffer must already be back at its initial size when
  // it is cut.
  EXPECT_EQ(allocated[1], FramingLoop::kInitialSize);
  // Bytes that no packet consumes still stop at the capacity.
  EXPECT_NE(stop.error.Text().find("接收缓冲区已满: 未处理的数据已占满 1048576 字节"),
            std::string::npos)
      << stop.error.Text();
  // Both packets count in full, but of the last chunk only the 1048576 bytes that fit were read.
  EXPECT_EQ(loop.received(), 300002u + 3u + (1u << 20));
}

}  // namespace
}  // namespace tcd::tcp
