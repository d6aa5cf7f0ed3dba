// Feeds arbitrary byte streams to the splitters: the first input byte picks a splitter and its
// parameters, the rest arrives in reads of varying size. Every result must be a decision the
// framing loop can act on without reading outside the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "internal/service/script/builtin/splitter.h"

namespace {

using tcd::script::builtin::Result;
using tcd::script::builtin::SplitFn;

std::unique_ptr<SplitFn> Pick(uint8_t selector) {
  std::unique_ptr<SplitFn> fn;
  tcd::Error err;
  switch (selector % 6) {
    case 0:
      err = tcd::script::builtin::NewDelimiterSplit("\r\n", &fn);
      break;
    case 1:
      err = tcd::script::builtin::NewDelimiterSplit("#", &fn);
      break;
    case 2:
      err = tcd::script::builtin::NewFixedLengthSplit(1 + (selector >> 3) % 9,
                                                      (selector & 0x80) ? "big" : "little", &fn);
      break;
    case 3:
      err = tcd::script::builtin::NewStartEndDelimiterSplit("[", "]", &fn);
      break;
    case 4:
      err = tcd::script::builtin::NewStartEndDelimiterSplit("#", "#", &fn);
      break;
    default:
      err = tcd::script::builtin::NewStartEndDelimiterSplit("ab", "b", &fn);
      break;
  }
  if (err) std::abort();
  return fn;
}

void Expect(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::unique_ptr<SplitFn> fn = Pick(data[0]);
  std::vector<uint8_t> pending;
  size_t at = 1;
  while (at < size) {
    const size_t chunk = 1 + data[at] % 16;
    for (size_t i = at + 1; i < size && i <= at + chunk; ++i) pending.push_back(data[i]);
    at += chunk + 1;
    for (;;) {
      const std::optional<Result> r = fn->Split(pending);
      if (!r) break;
      Expect(r->drop >= 0 && static_cast<uint64_t>(r->drop) <= pending.size());
      if (r->drop > 0) {
        Expect(!r->package);
        pending.erase(pending.begin(), pending.begin() + r->drop);
        break;
      }
      if (!r->package || r->package->length <= 0) break;
      const auto& p = *r->package;
      Expect(p.Check(pending).ok());
      std::vector<uint8_t> packet(pending.begin() + p.start, pending.begin() + p.start + p.length);
      pending.erase(pending.begin(), pending.begin() + p.next);
    }
  }
  return 0;
}
