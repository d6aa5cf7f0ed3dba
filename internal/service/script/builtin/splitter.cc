/*
 * Finds packets at the front of a run of unconsumed bytes by one of three rules: a closing
 * delimiter, a length header, or a pair of marks. The free functions decide on plain bytes and
 * answer with a packet, a drop count or nothing, and small classes bind their parameters so that
 * they can be passed around as a SplitFn. A script call passes through a Call* factory, which
 * checks and converts the arguments, and then a New* function, which checks the plain values and
 * allocates. CallSplitFn later runs the bound splitter on a script's Buffer.
 */
#include "internal/service/script/builtin/splitter.h"

#include <algorithm>

#include "sdk/utils/format.h"

namespace tcd::script::builtin {
namespace {

// The view shares the bytes of `data` and must not outlive them. The explicit size keeps zero
// bytes inside the text.
std::string_view AsText(std::span<const uint8_t> data) {
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  // Text of white space alone stops here; substr would throw if it were given npos as its start.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

Result PackageResult(int64_t start, int64_t length, int64_t next) {
  return Result{Package{start, length, next}, 0};
}

// Leaves the package empty, just as PackageResult leaves drop at 0, so no result asks for both.
Result DropResult(int64_t drop) { return Result{std::nullopt, drop}; }

class DelimiterSplitFn final : public SplitFn {
 public:
  explicit DelimiterSplitFn(std::string_view delimiter) : delimiter_(delimiter) {}
  std::optional<Result> Split(std::span<const uint8_t> data) const override {
    return DelimiterSplit(delimiter_, data);
  }

 private:
  // An owned copy, because the view handed in points at a string local to
  // CallCreateDelimiterSplitFn, which is gone by the time the splitter runs.
  std::string delimiter_;
};

class FixedLengthSplitFn final : public SplitFn {
 public:
  FixedLengthSplitFn(int64_t header_length, ByteOrder order)
      : header_length_(header_length), order_(order) {}
  std::optional<Result> Split(std::span<const uint8_t> data) const override {
    return FixedLengthSplit(header_length_, order_, data);
  }

 private:
  int64_t header_length_;
  ByteOrder order_;
};

class StartEndDelimiterSplitFn final : public SplitFn {
 public:
  StartEndDelimiterSplitFn(std::string_view start_mark, std::string_view end_mark)
      : start_mark_(start_mark), end_mark_(end_mark) {}
  std::optional<Result> Split(std::span<const uint8_t> data) const override {
    return StartEndDelimiterSplit(start_mark_, end_mark_, data);
  }

 private:
  std::string start_mark_;
  std::string end_mark_;
};

}  // namespace

// The sign checks must come first, since the unsigned casts below would turn a negative value into
// a huge one. With 14 bytes, start 4, length 10 and next 14 pass; with 13 bytes the same package
// fails because its end, 14, lies outside.
Error Package::Check(std::span<const uint8_t> data) const {
  if (start < 0) return Error::New("报文的起始位置不能小于 0");
  if (length < 0) return Error::New("报文的长度不能小于 0");
  // Both are non-negative here, so their sum cannot overflow 64 unsigned bits.
  const uint64_t end = static_cast<uint64_t>(start) + static_cast<uint64_t>(length);
  if (end > data.size()) {
    return Error::New(Sprintf("截取的报文长度 Start(%d) + Length(%d) = %d 超出数据长度 %d", start,
                              length, end, data.size()));
  }
  // A gap between end and next is allowed, as an end mark leaves one. next is compared with the
  // end only, not with the data size.
  if (next < 0 || static_cast<uint64_t>(next) < end) {
    return Error::New(
        Sprintf("下一个报文的起始位置 %d 不能小于上一个报文的结束位置 %d", next, end));
  }
  return Error();
}

// For the bytes "ab;cd" and the delimiter ";" the match is at 2, giving start 0, length 2 and next
// 3. A delimiter at the very front gives length 0.
std::optional<Result> DelimiterSplit(std::string_view delimiter, std::span<const uint8_t> data) {
  // An empty delimiter would match at 0 and give a package that consumes nothing.
  if (data.empty() || delimiter.empty()) return std::nullopt;
  const size_t at = AsText(data).find(delimiter);
  if (at == std::string_view::npos) return std::nullopt;
  const auto i = static_cast<int64_t>(at);
  return PackageResult(0, i, i + static_cast<int64_t>(delimiter.size()));
}

// With a 2-byte big-endian header, the bytes 00 03 61 62 63 give body 3, so start 2, length 3 and
// next 5. With one byte fewer there is no result until the body is complete.
std::optional<Result> FixedLengthSplit(int64_t header_length, ByteOrder order,
                                       std::span<const uint8_t> data) {
  if (header_length <= 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(data.size());
  const auto n = static_cast<uint64_t>(header_length);
  // Also keeps `size - n` below from wrapping and the header reads inside `data`.
  if (size < n) return std::nullopt;
  // Up to four header bytes form the length; shorter headers are widened with zeros on the
  // high side, and the bytes of longer headers beyond the fourth do not count.
  const size_t width = static_cast<size_t>(std::min<uint64_t>(n, 4));
  uint64_t body = 0;
  for (size_t i = 0; i < width; ++i) {
    // Little-endian headers are read from the last counted byte down: for 03 00 index 1 comes
    // first, then index 0, and body becomes 3.
    const size_t at = order == ByteOrder::kBig ? i : width - 1 - i;
    body = (body << 8) | data[at];
  }
  // n <= size and body < 2^32, so the sum stays far below the int64 limit.
  if (size - n < body) return std::nullopt;
  return PackageResult(header_length, static_cast<int64_t>(body),
                       header_length + static_cast<int64_t>(body));
}

// For "xx<ab>" with the marks "<" and ">", s is 2 and e is 5, so start is 3, length is 5 - 2 - 1 =
// 2 and next is 6.
std::optional<Result> StartEndDelimiterSplit(std::string_view start_mark, std::string_view end_mark,
                                             std::span<const uint8_t> data) {
  if (data.empty() || start_mark.empty() || end_mark.empty()) return std::nullopt;
  const std::string_view text = AsText(data);
  const size_t s = text.find(start_mark);
  const size_t e = text.find(end_mark);
  const auto start_size = static_cast<int64_t>(start_mark.size());
  const auto end_size = static_cast<int64_t>(end_mark.size());
  if (s == std::string_view::npos) {
    if (e != std::string_view::npos) return DropResult(static_cast<int64_t>(e) + end_size);
    return DropResult(static_cast<int64_t>(text.size()));
  }
  // Discards what precedes the start mark so that it comes to the front. For ">a<b>" s is 2 and e
  // is 0, so 2 bytes go and the next call sees "<b>". With the start mark already at 0 the drop is
  // 0, which means waiting for the end mark.
  if (e == std::string_view::npos || e < s) return DropResult(static_cast<int64_t>(s));
  // The end mark is searched from the front, not after the start mark: when it lies inside the
  // start mark the length comes out negative and the framing loop never takes the package.
  const auto si = static_cast<int64_t>(s);
  const auto ei = static_cast<int64_t>(e);
  return PackageResult(si + start_size, ei - si - start_size, ei + end_size);
}

// Clearing *out first leaves the caller with null on failure, not with an earlier splitter.
Error NewDelimiterSplit(std::string_view delimiter, std::unique_ptr<SplitFn>* out) {
  out->reset();
  if (delimiter.empty()) return Error::New("分隔符至少包含 1 个有效字符");
  *out = std::make_unique<DelimiterSplitFn>(delimiter);
  return Error();
}

Error NewFixedLengthSplit(int64_t header_length, std::string_view order,
                          std::unique_ptr<SplitFn>* out) {
  out->reset();
  if (header_length <= 0) return Error::New("长度头占用字节数必须大于 0");
  const ByteOrder bound = TrimSpace(order) == "big" ? ByteOrder::kBig : ByteOrder::kLittle;
  *out = std::make_unique<FixedLengthSplitFn>(header_length, bound);
  return Error();
}

Error NewStartEndDelimiterSplit(std::string_view start_mark, std::string_view end_mark,
                                std::unique_ptr<SplitFn>* out) {
  out->reset();
  if (start_mark.empty()) return Error::New("开始符至少包含 1 个有效字符");
  if (end_mark.empty()) return Error::New("结束符至少包含 1 个有效字符");
  *out = std::make_unique<StartEndDelimiterSplitFn>(start_mark, end_mark);
  return Error();
}

Error CallCreateDelimiterSplitFn(const ScriptArg& delimiter, std::unique_ptr<SplitFn>* out) {
  out->reset();
  if (!delimiter.valid) return Error::New("无效的分隔符");
  const std::string text = ArgText(delimiter);
  // Tested here as well as in NewDelimiterSplit so that a script gets this message for an empty
  // text.
  if (text.empty()) return Error::New("无效的分隔符");
  return NewDelimiterSplit(text, out);
}

Error CallCreateFixedLengthSplitFn(const ScriptArg& header_length, const ScriptArg& order,
                                   std::unique_ptr<SplitFn>* out) {
  out->reset();
  if (!header_length.valid) {
    return Error::New(Sprintf("无效的长度头, %+v", header_length.shown));
  }
  // The same message for an invalid order and for a text other than the two names.
  const auto bad_order = [&order] {
    return Error::New(Sprintf("无效的字节序, 只能为 big 或 little, %+v", order.shown));
  };
  // Both arguments are checked before the header length is converted, so a bad order is reported
  // without running that conversion.
  if (!order.valid) return bad_order();
  const std::string order_text = ArgText(order);
  // Compared without trimming: " big" is refused here although NewFixedLengthSplit would accept
  // it.
  if (order_text != "big" && order_text != "little") return bad_order();
  // Fractions are cut toward zero: 2.9 binds 2, while 0.5 and text that is not numeric become 0
  // and are refused by NewFixedLengthSplit.
  return NewFixedLengthSplit(NumberToInt64(ArgNumber(header_length)), order_text, out);
}

Error CallCreateStartEndDelimiterSplitFn(const ScriptArg& start_mark, const ScriptArg& end_mark,
                                         std::unique_ptr<SplitFn>* out) {
  out->reset();
  if (!start_mark.valid) return Error::New("无效的起始分隔符");
  if (!end_mark.valid) return Error::New("无效的结束分隔符");
  // The start mark is converted and tested before the end mark is converted, so an empty start
  // mark is the error reported when both are empty.
  const std::string start_text = ArgText(start_mark);
  if (start_text.empty()) return Error::New("无效的起始分隔符");
  const std::string end_text = ArgText(end_mark);
  if (end_text.empty()) return Error::New("无效的结束分隔符");
  return NewStartEndDelimiterSplit(start_text, end_text, out);
}

Error CallSplitFn(const SplitFn& fn, const ScriptArg& data, std::optional<Result>* out) {
  out->reset();
  if (!data.valid) return Error();
  // Valid only until this function returns; the Result holds offsets and counts, not pointers into
  // these bytes.
  std::span<const uint8_t> bytes;
  if (Error err = ArgBytes(data, &bytes)) return err;
  *out = fn.Split(bytes);
  return Error();
}

const std::array<BuiltinFunction, 3> kSplitterFactories = {{
    {"", "createDelimiterSplitFn", "添加脚本执行器内置函数 createDelimiterSplitFn 失败, %+v"},
    {"", "createFixedLengthSplitFn", "添加脚本执行器内置函数 createFixedLengthSplitFn 失败, %+v"},
    {"", "createStartEndDelimiterSplitFn",
     "添加脚本执行器内置函数 createStartEndDelimiterSplitFn 失败, %+v"},
}};

}  // namespace tcd::script::builtin
