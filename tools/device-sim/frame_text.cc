/*
 * Turns the written notation for frames into bytes, and bytes back into hex for log lines.
 * ParseFrameText picks one of two decoders by the "text:" prefix, and LoadFramesFile runs it on
 * the lines that are neither blank nor comments, adding path and line number to an error. The
 * decoders append as they go, so after an error the output may hold part of a frame and must not
 * be used.
 */
#include "tools/device-sim/frame_text.h"

#include <algorithm>
#include <fstream>

#include "sdk/utils/format.h"

namespace tcd::device_sim {
namespace {

constexpr std::string_view kTextPrefix = "text:";

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test for that before joining
// two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error ParseText(std::string_view text, Bytes* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out->push_back(static_cast<uint8_t>(c));
      continue;
    }
    if (++i == text.size()) return Error::New("text ends with a lone backslash");
    switch (text[i]) {
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case '0':
        out->push_back(0);
        break;
      case '\\':
        out->push_back('\\');
        break;
      case 'x': {
        // A digit past the end of the text also counts as -1, so a cut-off "\x4" fails like
        // "\xG1". For "\x41" the digits give 4 * 16 + 1 = 65.
        int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return Error::New("\\x must be followed by two hex digits");
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return Error::New(Sprintf("unknown escape \\%s", std::string(1, text[i])));
    }
  }
  return {};
}

Error ParseHex(std::string_view hex, Bytes* out) {
  size_t i = 0;
  while (i < hex.size()) {
    char c = hex[i];
    if (c == ' ' || c == '\t' || c == ',' || c == ':' || c == '-') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < hex.size() && hex[end] != ' ' && hex[end] != '\t' && hex[end] != ',' &&
           hex[end] != ':' && hex[end] != '-') {
      ++end;
    }
    std::string_view token = hex.substr(i, end - i);
    i = end;
    // The prefix is dropped once per token, so "0x0103" gives 01 03. A bare "0x" is left as it is
    // and fails below as a bad byte.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
      token.remove_prefix(2);
    }
    // Digits pair up only within a token: "1 2" is refused rather than read as 12. An even size
    // also keeps token[k + 1] in range.
    if (token.size() % 2 != 0) {
      return Error::New(Sprintf("odd number of hex digits in %q", std::string(token)));
    }
    for (size_t k = 0; k < token.size(); k += 2) {
      int hi = HexDigit(token[k]), lo = HexDigit(token[k + 1]);
      if (hi < 0 || lo < 0) return Error::New(Sprintf("bad hex byte %q", std::string(token)));
      out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
  }
  return {};
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

Error ParseFrameText(std::string_view text, Bytes* out) {
  out->clear();
  if (text.substr(0, kTextPrefix.size()) == kTextPrefix) {
    return ParseText(text.substr(kTextPrefix.size()), out);
  }
  return ParseHex(text, out);
}

Error LoadFramesFile(const std::string& path, std::vector<Bytes>* out) {
  std::ifstream in(path);
  if (!in) return Error::New(Sprintf("cannot open frames file %s", path));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view view = line;
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    if (view.empty() || view.front() == '#') continue;
    // Trailing blanks of a text frame are part of it; after hex they mean nothing.
    if (view.substr(0, kTextPrefix.size()) != kTextPrefix) view = TrimBlanks(view);
    Bytes frame;
    if (Error err = ParseFrameText(view, &frame)) {
      return Error::Wrap(Sprintf("%s:%d: %w", path, number, err), err);
    }
    // A line with just "text:" or just separators, such as ",", decodes without error but to no
    // bytes.
    if (frame.empty()) return Error::New(Sprintf("%s:%d: empty frame", path, number));
    out->push_back(std::move(frame));
  }
  if (out->empty()) return Error::New(Sprintf("frames file %s has no frames", path));
  return {};
}

std::string ToHex(const uint8_t* data, size_t size, size_t limit) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  size_t n = std::min(size, limit);
  // Two digits and a space per byte, plus room for " ...". With limit 2, the bytes 01 03 02 give
  // "01 03 ...".
  s.reserve(n * 3 + 4);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s.push_back(' ');
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 0xF]);
  }
  if (size > n) s += " ...";
  return s;
}

}  // namespace tcd::device_sim
