#pragma once
// What the files of TcpClient share: the texts of their log lines and a few bounds.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sdk/driver/entity/tag.h"
#include "sdk/utils/format.h"

namespace tcd::client_internal {

// Log lines show at most this many bytes of what a device sent, then how many there were.
inline constexpr size_t kShownBytes = 256;

inline std::string CutNote(size_t size) {
  return size > kShownBytes ? Sprintf(" …(%d bytes)", size) : std::string();
}

// Bytes as a bracketed list of decimal values, the way the log lines show packets.
inline std::string ByteList(std::span<const uint8_t> b) {
  std::string out = "[";
  const size_t n = std::min(b.size(), kShownBytes);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += std::to_string(b[i]);
  }
  return out + "]" + CutNote(b.size());
}

// Bytes as text, the way the debug lines show packets.
inline std::string ByteText(std::span<const uint8_t> b) {
  const size_t n = std::min(b.size(), kShownBytes);
  return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)) + CutNote(b.size());
}

inline std::string ShowTags(const std::vector<entity::Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) out += (i ? " " : "") + tags[i].id;
  return out + "]";
}

// The note of a line written after `n` repeats that were not.
inline std::string RepeatNote(int n) {
  return n > 0 ? Sprintf(" (此前 1 分钟内相同的错误又出现 %d 次, 未逐条记录)", n) : std::string();
}

// `text` without the first occurrence of `part`.
inline std::string WithoutText(std::string text, const std::string& part) {
  if (!part.empty()) {
    if (size_t at = text.find(part); at != std::string::npos) text.erase(at, part.size());
  }
  return text;
}

inline constexpr int64_t kDefaultBufferSize = 4096;
// Identical error lines of a connection are written once in this long, with the count of the
// repeats in between; the lines remembered per connection.
inline constexpr auto kRepeatWindow = std::chrono::seconds(60);
inline constexpr size_t kMaxRepeatKeys = 64;
// A connection that ends sooner than this without bringing a byte counts as a failed attempt.
inline constexpr auto kShortLived = std::chrono::seconds(5);

}  // namespace tcd::client_internal
