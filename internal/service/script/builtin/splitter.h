#pragma once
// Frame splitters offered to split scripts by the factories `createDelimiterSplitFn`,
// `createFixedLengthSplitFn` and `createStartEndDelimiterSplitFn` (split runtime only).
//
// Script form, which the binding builds from these records:
//   - no result (std::nullopt): the split function returns undefined (more bytes are needed);
//   - a Result: a plain object with the number "drop" and, only when a packet was found, the
//     member "package", a plain object with the numbers "start", "length" and "next", in this
//     order.
// The framing loop reads that object back by its general rules for split results (a "drop" above
// 0 discards bytes; a package is taken only with start >= 0, length > 0 and next > 0 and only
// when it lies within the unconsumed bytes), so results with a zero or negative length, which the
// splitters below can produce, are never cut as packets there.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/service/script/builtin/byte_codec.h"
#include "internal/service/script/builtin/script_arg.h"
#include "sdk/utils/errors.h"

namespace tcd::script::builtin {

// Where a packet lies within the unconsumed bytes; every byte before `next` is consumed.
struct Package {
  int64_t start = 0;
  int64_t length = 0;
  int64_t next = 0;

  // Whether the package is consistent with the bytes it was computed from: empty Error if so,
  // otherwise the first violated rule (start, length, end within data, next after the end).
  [[nodiscard]] Error Check(std::span<const uint8_t> data) const;

  bool operator==(const Package&) const = default;
};

// One decision of a splitter: a packet (drop 0), or a number of bytes to discard.
struct Result {
  std::optional<Package> package;
  int64_t drop = 0;

  bool operator==(const Result&) const = default;
};

// The packet ends with `delimiter`, which is consumed and not part of it.
std::optional<Result> DelimiterSplit(std::string_view delimiter, std::span<const uint8_t> data);
// The packet's body follows a header of `header_length` bytes whose first min(header_length, 4)
// bytes hold the body length as an unsigned integer in `order`.
std::optional<Result> FixedLengthSplit(int64_t header_length, ByteOrder order,
                                       std::span<const uint8_t> data);
// The packet lies strictly between `start_mark` and `end_mark`; both marks are consumed.
std::optional<Result> StartEndDelimiterSplit(std::string_view start_mark, std::string_view end_mark,
                                             std::span<const uint8_t> data);

// A split function with its bound parameters. It keeps no bytes between calls and no state, so a
// const instance may be used from any thread.
class SplitFn {
 public:
  virtual ~SplitFn() = default;
  // nullopt: nothing can be decided yet, more bytes are needed.
  virtual std::optional<Result> Split(std::span<const uint8_t> data) const = 0;
};

// Bind the parameters of a splitter (texts compared as their UTF-8 bytes).
[[nodiscard]] Error NewDelimiterSplit(std::string_view delimiter, std::unique_ptr<SplitFn>* out);
// `order` is trimmed; "big" binds big-endian, anything else little-endian.
[[nodiscard]] Error NewFixedLengthSplit(int64_t header_length, std::string_view order,
                                        std::unique_ptr<SplitFn>* out);
[[nodiscard]] Error NewStartEndDelimiterSplit(std::string_view start_mark,
                                              std::string_view end_mark,
                                              std::unique_ptr<SplitFn>* out);

// The factories as scripts call them: argument checks in order, each failure being the interrupt
// to raise. On success the binding wraps *out into a script function owned by the runtime.
[[nodiscard]] Error CallCreateDelimiterSplitFn(const ScriptArg& delimiter,
                                               std::unique_ptr<SplitFn>* out);
[[nodiscard]] Error CallCreateFixedLengthSplitFn(const ScriptArg& header_length,
                                                 const ScriptArg& order,
                                                 std::unique_ptr<SplitFn>* out);
[[nodiscard]] Error CallCreateStartEndDelimiterSplitFn(const ScriptArg& start_mark,
                                                       const ScriptArg& end_mark,
                                                       std::unique_ptr<SplitFn>* out);

// A split function as scripts call it, with (client, data): `data` is the second argument. An
// invalid data (missing, undefined, null, NaN) gives no result, like a split function called
// with the Buffer as its only argument; a failed byte conversion is returned as the interrupt.
[[nodiscard]] Error CallSplitFn(const SplitFn& fn, const ScriptArg& data,
                                std::optional<Result>* out);

// The factories of the splitter option in the order they are defined as globals.
extern const std::array<BuiltinFunction, 3> kSplitterFactories;

}  // namespace tcd::script::builtin
