// Runs the built-in frame splitters with parameters and bytes from the fuzz input. Every decision
// must describe the bytes it was made on: a package lies within them with its marks where they
// belong, a drop discards no more than there is. Then the splitter consumes the bytes the way the
// framing loop takes its results, which must come to an end: each step that is taken moves on.
// The same bytes are then fed again a few at a time, as reads from a socket deliver them.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "internal/service/script/builtin/splitter.h"

namespace {

using tcd::script::builtin::Package;
using tcd::script::builtin::Result;

using tcd::fuzz::Require;

std::string_view Text(std::span<const uint8_t> data) {
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

// The part [from, from + n) of `data`, which the caller has checked to be within it.
std::string_view Part(std::span<const uint8_t> data, int64_t from, int64_t n) {
  return Text(data).substr(static_cast<size_t>(from), static_cast<size_t>(n));
}

enum class Kind { kDelimiter, kFixedLength, kStartEnd };

struct Splitter {
  Kind kind;
  std::string first, second;  // delimiter, or start and end marks
  int64_t header_length = 0;
  tcd::script::builtin::ByteOrder order = tcd::script::builtin::ByteOrder::kBig;
  std::unique_ptr<tcd::script::builtin::SplitFn> fn;
};

void CheckDecision(const Splitter& s, std::span<const uint8_t> data,
                   const std::optional<Result>& r) {
  const auto size = static_cast<int64_t>(data.size());
  if (!r) {
    if (s.kind == Kind::kDelimiter) Require(Text(data).find(s.first) == std::string_view::npos);
    // Start and end marks always decide once there are bytes.
    if (s.kind == Kind::kStartEnd) Require(data.empty());
    return;
  }
  Require(r->drop >= 0 && r->drop <= size);
  if (!r->package) {
    Require(s.kind == Kind::kStartEnd);
    return;
  }
  Require(r->drop == 0);
  const Package& p = *r->package;
  Require(p.next <= size);
  switch (s.kind) {
    case Kind::kDelimiter:
      Require(p.Check(data).ok() && p.start == 0);
      Require(Part(data, p.length, p.next - p.length) == s.first);
      Require(Text(data).find(s.first) == static_cast<size_t>(p.length));
      break;
    case Kind::kFixedLength:
      Require(p.Check(data).ok());
      Require(p.start == s.header_length && p.next == p.start + p.length);
      break;
    case Kind::kStartEnd: {
      const auto start_size = static_cast<int64_t>(s.first.size());
      const auto end_size = static_cast<int64_t>(s.second.size());
      // A negative length (end mark inside the start mark) is never taken as a packet.
      if (p.length >= 0) Require(p.Check(data).ok());
      Require(p.start >= start_size && Part(data, p.start - start_size, start_size) == s.first);
      Require(p.next >= end_size && Part(data, p.next - end_size, end_size) == s.second);
      break;
    }
  }
}

// Feeds `stream` in reads of `read_size` bytes, taking each decision as the framing loop does
// while bytes are pending: a wait ends the round until the next read, a drop or a taken package
// moves on. Every decision must describe the bytes pending at that moment.
void ConsumeInReads(const Splitter& s, const std::vector<uint8_t>& stream, size_t read_size) {
  std::vector<uint8_t> pending;
  size_t steps = 0;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(read_size, stream.size() - at);
    pending.insert(pending.end(), stream.begin() + at, stream.begin() + at + n);
    at += n;
    for (;;) {
      // Each round that goes on consumes a byte at least, and each read ends one round.
      Require(++steps <= 2 * stream.size() + 1);
      const std::optional<Result> r = s.fn->Split(pending);
      CheckDecision(s, pending, r);
      if (!r) break;
      if (r->drop > 0) {
        pending.erase(pending.begin(), pending.begin() + r->drop);
        continue;
      }
      const std::optional<Package>& p = r->package;
      if (!p || p->length <= 0 || p->next <= 0) break;
      pending.erase(pending.begin(), pending.begin() + p->next);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  Splitter s;
  s.kind = static_cast<Kind>(in.ConsumeIntegralInRange(0, 2));
  tcd::Error err;
  switch (s.kind) {
    case Kind::kDelimiter:
      s.first = in.ConsumeRandomLengthString(8);
      err = tcd::script::builtin::NewDelimiterSplit(s.first, &s.fn);
      Require(err.ok() == !s.first.empty());
      break;
    case Kind::kFixedLength: {
      s.header_length = in.ConsumeIntegralInRange<int64_t>(-1, 9);
      const bool big = in.ConsumeBool();
      s.order =
          big ? tcd::script::builtin::ByteOrder::kBig : tcd::script::builtin::ByteOrder::kLittle;
      err = tcd::script::builtin::NewFixedLengthSplit(s.header_length, big ? " big\n" : "little",
                                                      &s.fn);
      Require(err.ok() == (s.header_length > 0));
      break;
    }
    case Kind::kStartEnd:
      s.first = in.ConsumeRandomLengthString(4);
      s.second = in.ConsumeRandomLengthString(4);
      err = tcd::script::builtin::NewStartEndDelimiterSplit(s.first, s.second, &s.fn);
      Require(err.ok() == (!s.first.empty() && !s.second.empty()));
      break;
  }
  Require(err.ok() == (s.fn != nullptr));
  if (!s.fn) return 0;

  const auto read_size = in.ConsumeIntegralInRange<size_t>(1, 16);
  const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();
  std::span<const uint8_t> rest(stream);
  for (size_t steps = 0;; ++steps) {
    Require(steps <= stream.size());
    const std::optional<Result> r = s.fn->Split(rest);
    // The bound splitter decides as the plain function does.
    switch (s.kind) {
      case Kind::kDelimiter:
        Require(r == tcd::script::builtin::DelimiterSplit(s.first, rest));
        break;
      case Kind::kFixedLength:
        Require(r == tcd::script::builtin::FixedLengthSplit(s.header_length, s.order, rest));
        break;
      case Kind::kStartEnd:
        Require(r == tcd::script::builtin::StartEndDelimiterSplit(s.first, s.second, rest));
        break;
    }
    CheckDecision(s, rest, r);
    if (!r) break;
    if (r->drop > 0) {
      rest = rest.subspan(static_cast<size_t>(r->drop));
      continue;
    }
    // Taken only as the framing loop takes it; anything else waits for more bytes.
    const std::optional<Package>& p = r->package;
    if (!p || p->length <= 0 || p->next <= 0) break;
    rest = rest.subspan(static_cast<size_t>(p->next));
  }
  ConsumeInReads(s, stream, read_size);
  return 0;
}
