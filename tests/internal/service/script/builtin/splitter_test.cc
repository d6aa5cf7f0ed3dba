/*
 * Checks the functions that cut a byte stream into packets by delimiter, by a length header or by
 * start and end marks. A split function looks at the bytes waiting so far and answers in one of
 * three ways: nothing yet, a package given by offsets, or a number of leading bytes to drop. The
 * tests first compare single answers, then run whole streams through a small framing loop that
 * removes what was consumed and asks again. After that come the validity rules for a package, and
 * the creation and calling of splitters with script arguments.
 */
#include "internal/service/script/builtin/splitter.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/internal/service/script/builtin/script_args.h"

namespace tcd::script::builtin {
namespace {

using testing::Buffer;
using testing::Bytes;
using testing::Missing;
using testing::Null;
using testing::Number;
using testing::Text;
using testing::UnconvertibleBuffer;

// Offsets count from the front of the examined bytes. `next` is where the following packet begins,
// so it also steps over a delimiter or end mark.
std::optional<Result> Pkg(int64_t start, int64_t length, int64_t next) {
  return Result{Package{start, length, next}, 0};
}
// Drops `n` bytes from the front and carries no package. Drop(0) is not equal to kNeedMore in a
// comparison, though the framing loop waits for more bytes on both.
std::optional<Result> Drop(int64_t n) { return Result{std::nullopt, n}; }
const std::optional<Result> kNeedMore = std::nullopt;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::unique_ptr<SplitFn> Make(Error err, std::unique_ptr<SplitFn> fn) {
  EXPECT_TRUE(err.ok()) << err.Text();
  return fn;
}
std::unique_ptr<SplitFn> Delimiter(std::string_view d) {
  std::unique_ptr<SplitFn> fn;
  // The error is stored first because the evaluation order of arguments is unspecified: inside one
  // call, `fn` could be moved from before the factory had filled it.
  Error err = NewDelimiterSplit(d, &fn);
  return Make(err, std::move(fn));
}
std::unique_ptr<SplitFn> FixedLength(int64_t n, std::string_view order) {
  std::unique_ptr<SplitFn> fn;
  Error err = NewFixedLengthSplit(n, order, &fn);
  return Make(err, std::move(fn));
}
std::unique_ptr<SplitFn> StartEnd(std::string_view s, std::string_view e) {
  std::unique_ptr<SplitFn> fn;
  Error err = NewStartEndDelimiterSplit(s, e, &fn);
  return Make(err, std::move(fn));
}

struct SplitCase {
  const char* name;
  std::vector<uint8_t> data;
  std::optional<Result> expect;
};

// One split function serves all rows, so each answer must depend on that row's bytes alone.
void RunCases(const SplitFn& fn, const std::vector<SplitCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(fn.Split(c.data), c.expect) << c.name;
}

TEST(SplitterTest, Delimiter) {
  // In the first row the delimiter is found at 2, so the packet is bytes 0 to 1 and the next one
  // starts at 2 + 2 = 4. A trailing CR alone keeps waiting, because its LF may come with the next
  // read.
  RunCases(*Delimiter("\r\n"),
           {
               {"CR LF after two bytes", {0x61, 0x62, 0x0D, 0x0A, 0x63, 0x64}, Pkg(0, 2, 4)},
               {"rest without delimiter", {0x63, 0x64}, kNeedMore},
               {"delimiter first: empty packet", {0x0D, 0x0A, 0x61}, Pkg(0, 0, 2)},
               {"first of several", Bytes("a\r\nbb\r\n"), Pkg(0, 1, 3)},
               {"half a delimiter", Bytes("abc\r"), kNeedMore},
               {"nothing", {}, kNeedMore},
           });
  // Characters above U+007F are matched as their UTF-8 bytes.
  RunCases(*Delimiter("\xC2\xB6"), {
                                       {"two-byte mark", Bytes("ab\xC2\xB6"), Pkg(0, 2, 4)},
                                       {"lone lead byte", Bytes("ab\xC2"), kNeedMore},
                                   });
}

TEST(SplitterTest, FixedLength) {
  // The header 00 03 announces three bytes, so the packet starts at 2 and ends at 5, and the sixth
  // byte is left for later. With four bytes present the packet is one short and nothing is
  // returned.
  RunCases(*FixedLength(2, "big"),
           {
               {"complete", {0x00, 0x03, 0x41, 0x42, 0x43, 0x44}, Pkg(2, 3, 5)},
               {"body incomplete", {0x00, 0x03, 0x41, 0x42}, kNeedMore},
               {"header incomplete", {0x00}, kNeedMore},
               {"nothing", {}, kNeedMore},
           });
  RunCases(*FixedLength(2, "little"),
           {{"little-endian header", {0x03, 0x00, 0x41, 0x42, 0x43}, Pkg(2, 3, 5)}});
  // A zero length still yields a package, with `next` just past the header.
  RunCases(*FixedLength(1, "big"), {
                                       {"one-byte header", {0x02, 0x41, 0x42}, Pkg(1, 2, 3)},
                                       {"zero length body", {0x00, 0x41}, Pkg(1, 0, 1)},
                                   });
  std::vector<uint8_t> three = {0x02, 0x00, 0x00, 0xAA, 0xBB};
  RunCases(*FixedLength(3, "little"), {{"three-byte header", three, Pkg(3, 2, 5)}});
  RunCases(*FixedLength(3, "big"),
           {{"three-byte big header", {0x00, 0x00, 0x01, 0xAA}, Pkg(3, 1, 4)}});
  // Only the first four bytes of a longer header form the length.
  RunCases(
      *FixedLength(8, "big"),
      {{"eight-byte header", {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x42}, Pkg(8, 2, 10)}});
  // The FF bytes do not count toward the length, yet they belong to the header, so the body starts
  // at 8.
  RunCases(*FixedLength(8, "little"), {{"eight-byte little header",
                                        {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x42},
                                        Pkg(8, 2, 10)}});
  // The largest lengths must not overflow; such a packet simply never completes.
  std::vector<uint8_t> huge(64, 0xFF);
  RunCases(*FixedLength(4, "big"), {{"length 2^32-1", huge, kNeedMore}});
  // With a header this long, adding even one byte of body in signed 64-bit arithmetic would
  // overflow.
  RunCases(*FixedLength(std::numeric_limits<int64_t>::max(), "big"),
           {{"header longer than any buffer", huge, kNeedMore}});
}

TEST(SplitterTest, StartEndDelimiter) {
  // In "xx[abc]yy" the marks are at 2 and 6, giving start 3, length 3 and next 7. Without a
  // complete pair, bytes that cannot begin a packet are dropped: up to the start mark if there is
  // one ("ab]cd[ef" drops 5), else through the end mark ("ab]cd" drops 3), else everything.
  RunCases(*StartEnd("[", "]"), {
                                    {"between the marks", Bytes("xx[abc]yy"), Pkg(3, 3, 7)},
                                    {"start without end", Bytes("xx[ab"), Drop(2)},
                                    {"start at the front waits", Bytes("[ab"), Drop(0)},
                                    {"end before start", Bytes("ab]cd[ef"), Drop(5)},
                                    {"no marks at all", Bytes("abc"), Drop(3)},
                                    {"end without start", Bytes("ab]cd"), Drop(3)},
                                    {"empty packet", Bytes("[]"), Pkg(1, 0, 2)},
                                    {"nothing", {}, kNeedMore},
                                });
  // The end mark is searched from the front, so a mark inside the start mark gives a negative
  // length that the framing loop never takes.
  RunCases(*StartEnd("#", "#"), {{"same mark", Bytes("#abc#"), Pkg(1, -1, 1)}});
  // The marks are at 1 and 5 and two bytes wide: start 1 + 2 = 3, length 5 - 3 = 2, next 5 + 2 =
  // 7.
  RunCases(*StartEnd("<<", ">>"), {{"two-byte marks", Bytes("z<<ab>>z"), Pkg(3, 2, 7)}});
}

// The framing loop's use of a split function, reduced to its acceptance rules: packets need a
// positive length and must lie within the bytes; a drop is followed by waiting for more bytes.
struct Framed {
  std::vector<std::string> packets;
  // Bytes not yet consumed when the reads run out.
  std::string left;
};

// Adds each read to the leftover bytes and takes packets until the splitter has to wait. Leftovers
// carry over, so a packet may span several reads.
Framed Frame(const SplitFn& fn, const std::vector<std::string>& reads) {
  Framed out;
  for (const auto& read : reads) {
    out.left += read;
    for (;;) {
      // Copied again on every pass, because taking a packet changes `left` and the new offsets
      // must refer to what remains.
      const std::vector<uint8_t> data = Bytes(out.left);
      std::optional<Result> r = fn.Split(data);
      if (!r) break;
      if (r->drop > 0) {
        out.left.erase(0, r->drop);
        // Leaves the loop even if the remaining bytes already hold a complete packet; they are
        // looked at again when the next read arrives.
        break;
      }
      // Also covers a result with neither drop nor package, such as Drop(0). A zero-length packet
      // ends the pass too, and its bytes stay in `left`.
      if (!r->package || r->package->start < 0 || r->package->length <= 0 ||
          r->package->next <= 0) {
        break;
      }
      const Package& p = *r->package;
      EXPECT_TRUE(p.Check(data).ok()) << p.Check(data).Text();
      out.packets.push_back(out.left.substr(p.start, p.length));
      // Erases up to `next`, not just to the packet's end, so the delimiter goes as well. It has
      // to follow the push_back, since the offsets refer to `left` before the erase.
      out.left.erase(0, p.next);
    }
  }
  return out;
}

// Owns its splitter through a unique_ptr, so a case can be moved but not copied.
struct StreamCase {
  const char* name;
  std::unique_ptr<SplitFn> fn;
  std::vector<std::string> reads;
  std::vector<std::string> packets;
  std::string left;
};

TEST(SplitterTest, ByteStreams) {
  // Filled with push_back because a vector's initializer list would have to copy the cases.
  std::vector<StreamCase> cases;
  // The CR ends the second read and the LF begins the third, so "hello" is complete only then;
  // "wor" stays behind until "ld" and the delimiter follow.
  cases.push_back({"delimiter: frame across reads",
                   Delimiter("\r\n"),
                   {"he", "llo\r", "\nwor", "ld\r\n"},
                   {"hello", "world"},
                   ""});
  cases.push_back({"delimiter: several frames in one read",
                   Delimiter("\r\n"),
                   {"a\r\nbb\r\nccc\r\ndd"},
                   {"a", "bb", "ccc"},
                   "dd"});
  // The lengths are explicit because a zero byte would otherwise end the string. The literals are
  // split after the hex escapes, since "\x03ab" would be read as one longer escape. The first
  // packet needs three reads: half a header, then the rest with "ab", then "c".
  cases.push_back({"fixed: header and body split",
                   FixedLength(2, "big"),
                   {std::string("\x00", 1),
                    std::string("\x03"
                                "ab",
                                3),
                    "c",
                    std::string("\x00\x01"
                                "z\x00",
                                4)},
                   {"abc", "z"},
                   std::string("\x00", 1)});
  // The final header announces two bytes and just "g" is there, so both stay in `left`.
  cases.push_back({"fixed: several frames in one read",
                   FixedLength(1, "big"),
                   {std::string("\x01"
                                "a\x02"
                                "bc\x03"
                                "def\x02"
                                "g",
                                11)},
                   {"a", "bc", "def"},
                   "\x02g"});
  // The first read loses "zz" through a drop. The "yy" before "[d]" needs none, because the
  // package's offsets already skip it.
  cases.push_back({"start/end: garbage before a frame",
                   StartEnd("[", "]"),
                   {"zz[ab", "c]yy[d]"},
                   {"abc", "d"},
                   ""});
  // The drop of 5 leaves "[ef", and the second read completes it.
  cases.push_back({"start/end: stray end mark dropped, then waits for the next read",
                   StartEnd("[", "]"),
                   {"ab]cd[ef", "]"},
                   {"ef"},
                   ""});
  for (auto& c : cases) {
    Framed got = Frame(*c.fn, c.reads);
    EXPECT_EQ(got.packets, c.packets) << c.name;
    EXPECT_EQ(got.left, c.left) << c.name;
  }
}

TEST(SplitterTest, PackageCheck) {
  const std::vector<uint8_t> ten(10, 0);
  struct Case {
    Package p;
    std::string error;
  };
  // The checks run in a fixed order: start, length, extent, then next. That is why {-1, -1, 0}
  // reports the start. For {2, 3, 4} the packet ends at 5, so a next of 4 would overlap it. In the
  // last row the sum is 2^64 - 2, which fits an unsigned 64-bit integer but not a signed one.
  const Case cases[] = {
      {{0, 4, 4}, ""},
      {{2, 3, 5}, ""},    // Next equal to Start + Length
      {{0, 10, 12}, ""},  // Next beyond the bytes: the extra bytes are skipped
      {{0, 0, 0}, ""},
      {{-1, 2, 2}, "报文的起始位置不能小于 0"},
      {{-1, -1, 0}, "报文的起始位置不能小于 0"},
      {{0, -1, 0}, "报文的长度不能小于 0"},
      {{8, 3, 11}, "截取的报文长度 Start(8) + Length(3) = 11 超出数据长度 10"},
      {{2, 3, 4}, "下一个报文的起始位置 4 不能小于上一个报文的结束位置 5"},
      {{0, 1, -1}, "下一个报文的起始位置 -1 不能小于上一个报文的结束位置 1"},
      {{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 0},
       "截取的报文长度 Start(9223372036854775807) + Length(9223372036854775807) = "
       "18446744073709551614 超出数据长度 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.Check(ten).Text(), c.error) << c.p.start << " " << c.p.length << " " << c.p.next;
  }
}

TEST(SplitterTest, CoresValidateTheirParameters) {
  std::unique_ptr<SplitFn> fn;
  // Checks the factories beneath the script calls, which have their own messages for empty marks.
  // A refused delimiter leaves the output pointer empty, and with both marks empty the start mark
  // is reported.
  EXPECT_EQ(NewDelimiterSplit("", &fn).Text(), "分隔符至少包含 1 个有效字符");
  EXPECT_EQ(fn, nullptr);
  EXPECT_EQ(NewFixedLengthSplit(0, "big", &fn).Text(), "长度头占用字节数必须大于 0");
  EXPECT_EQ(NewFixedLengthSplit(-3, "little", &fn).Text(), "长度头占用字节数必须大于 0");
  EXPECT_EQ(NewStartEndDelimiterSplit("", "]", &fn).Text(), "开始符至少包含 1 个有效字符");
  EXPECT_EQ(NewStartEndDelimiterSplit("", "", &fn).Text(), "开始符至少包含 1 个有效字符");
  EXPECT_EQ(NewStartEndDelimiterSplit("[", "", &fn).Text(), "结束符至少包含 1 个有效字符");

  // The order is trimmed; anything but "big" binds little-endian.
  const std::vector<uint8_t> header = {0x00, 0x01, 0x41};
  // Read as big-endian, 00 01 is a length of 1, so the packet is complete with three bytes.
  EXPECT_EQ(FixedLength(2, "  big\t")->Split(header), Pkg(2, 1, 3));
  EXPECT_EQ(FixedLength(2, "BIG")->Split(header), kNeedMore);  // little: 256 bytes of body
}

// `call` takes just the output pointer, which lets factories with different argument lists share
// one table.
struct FactoryCase {
  const char* name;
  std::function<Error(std::unique_ptr<SplitFn>*)> call;
  std::string error;  // empty: the factory succeeds
};

TEST(SplitterTest, FactoryArgumentChecks) {
  // These helpers capture the arguments by value, because the returned callables run after the
  // helper has returned.
  const auto delimiter = [](ScriptArg d) {
    return [d](std::unique_ptr<SplitFn>* out) { return CallCreateDelimiterSplitFn(d, out); };
  };
  const auto fixed = [](ScriptArg n, ScriptArg order) {
    return [n, order](std::unique_ptr<SplitFn>* out) {
      return CallCreateFixedLengthSplitFn(n, order, out);
    };
  };
  const auto start_end = [](ScriptArg s, ScriptArg e) {
    return [s, e](std::unique_ptr<SplitFn>* out) {
      return CallCreateStartEndDelimiterSplitFn(s, e, out);
    };
  };
  // The script calls are stricter about the order than the factories beneath them: " big" and
  // "BIG" are refused. A NaN number is an invalid length, while the text "two" is valid, converts
  // to 0 and fails the later check for a positive length. For start and end marks, both are tested
  // for validity before either is tested for emptiness, so an empty start with a missing end
  // reports the end.
  const FactoryCase cases[] = {
      {"delimiter missing", delimiter(Missing()), "无效的分隔符"},
      {"delimiter null", delimiter(Null()), "无效的分隔符"},
      {"delimiter empty text", delimiter(Text("")), "无效的分隔符"},
      {"delimiter a number", delimiter(Number(0)), ""},
      {"delimiter CR LF", delimiter(Text("\r\n")), ""},

      {"no arguments", fixed(Missing(), Missing()), "无效的长度头, <nil>"},
      {"length NaN", fixed(Number(NAN), Text("big")), "无效的长度头, NaN"},
      {"order missing", fixed(Number(2), Missing()), "无效的字节序, 只能为 big 或 little, <nil>"},
      {"order upper case", fixed(Number(2), Text("BIG")),
       "无效的字节序, 只能为 big 或 little, BIG"},
      {"order with blanks", fixed(Number(2), Text(" big")),
       "无效的字节序, 只能为 big 或 little,  big"},
      {"order a number", fixed(Number(2), Number(1)), "无效的字节序, 只能为 big 或 little, 1"},
      {"length 0", fixed(Number(0), Text("big")), "长度头占用字节数必须大于 0"},
      {"length 0.9 cut to 0", fixed(Number(0.9), Text("little")), "长度头占用字节数必须大于 0"},
      {"length non-numeric text", fixed(Text("two"), Text("big")), "长度头占用字节数必须大于 0"},
      {"length negative", fixed(Number(-2), Text("big")), "长度头占用字节数必须大于 0"},
      {"length numeric text", fixed(Text("2", 2), Text("little")), ""},
      {"length fraction", fixed(Number(2.7), Text("big")), ""},

      {"start missing", start_end(Missing(), Text("]")), "无效的起始分隔符"},
      {"end missing", start_end(Text("["), Missing()), "无效的结束分隔符"},
      {"both missing", start_end(Missing(), Missing()), "无效的起始分隔符"},
      {"validity before emptiness", start_end(Text(""), Missing()), "无效的结束分隔符"},
      {"start empty", start_end(Text(""), Text("]")), "无效的起始分隔符"},
      {"end empty", start_end(Text("["), Text("")), "无效的结束分隔符"},
      {"marks", start_end(Text("["), Text("]")), ""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<SplitFn> fn;
    Error err = c.call(&fn);
    EXPECT_EQ(err.Text(), c.error) << c.name;
    // A splitter must be present exactly when no error is reported.
    EXPECT_EQ(fn != nullptr, c.error.empty()) << c.name;
  }
}

TEST(SplitterTest, FactoriesBindWhatTheScriptGave) {
  std::unique_ptr<SplitFn> fn;
  // 2.7 is cut to a two-byte header, and 01 00 in little-endian order announces one byte of body.
  ASSERT_TRUE(CallCreateFixedLengthSplitFn(Number(2.7), Text("little"), &fn).ok());
  EXPECT_EQ(fn->Split(std::vector<uint8_t>{0x01, 0x00, 0x41}), Pkg(2, 1, 3));
  ASSERT_TRUE(CallCreateDelimiterSplitFn(Number(0), &fn).ok());  // the text "0"
  EXPECT_EQ(fn->Split(Bytes("ab0c")), Pkg(0, 2, 3));
}

TEST(SplitterTest, SplitFunctionCalls) {
  const auto fn = Delimiter("\r\n");
  // Begins with a package no call here produces, so the first call must overwrite it even though
  // its answer is empty.
  std::optional<Result> r = Pkg(9, 9, 9);
  // Called with the Buffer alone, the second argument is missing: nothing to examine.
  ASSERT_TRUE(CallSplitFn(*fn, Missing(), &r).ok());
  EXPECT_EQ(r, kNeedMore);
  ASSERT_TRUE(CallSplitFn(*fn, Buffer({}), &r).ok());
  EXPECT_EQ(r, kNeedMore);
  ASSERT_TRUE(CallSplitFn(*fn, Buffer(Bytes("ab\r\ncd")), &r).ok());
  EXPECT_EQ(r, Pkg(0, 2, 4));
  EXPECT_EQ(CallSplitFn(*fn, UnconvertibleBuffer(), &r).Text(),
            "offset[-1]或length[3]超出 buffer 大小");
  // A failed conversion clears the package left by the previous call, so a caller cannot take a
  // stale result for a new one.
  EXPECT_EQ(r, kNeedMore);
}

TEST(SplitterTest, InstallationMessagesInOrder) {
  // Asserted because the entries are read by index below.
  ASSERT_EQ(kSplitterFactories.size(), 3u);
  EXPECT_EQ(kSplitterFactories[0].name, "createDelimiterSplitFn");
  EXPECT_EQ(kSplitterFactories[1].name, "createFixedLengthSplitFn");
  EXPECT_EQ(kSplitterFactories[2].name, "createStartEndDelimiterSplitFn");
  // These factories are registered without an object, so the message carries the bare function
  // name with no dotted prefix.
  EXPECT_EQ(InstallError(kSplitterFactories[1], Error::New("e")).Text(),
            "添加脚本执行器内置函数 createFixedLengthSplitFn 失败, e");
}

}  // namespace
}  // namespace tcd::script::builtin
