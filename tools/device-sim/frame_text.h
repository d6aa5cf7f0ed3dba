#pragma once
// How frames and responses are written in the simulator's files: one frame per line, either as
// hex bytes ("01 03 02 00 7B F8 67", "0x01,0x03", "0103") or as text after "text:" with the
// escapes \n \r \t \0 \\ and \xNN.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/utils/errors.h"

namespace tcd::device_sim {

using Bytes = std::vector<uint8_t>;

// Decodes one frame written in either form into `out`.
Error ParseFrameText(std::string_view text, Bytes* out);

// Reads a frames file: one frame per line; blank lines and lines starting with "#" are skipped.
Error LoadFramesFile(const std::string& path, std::vector<Bytes>* out);

// "01 03 02" form, upper case; longer inputs are cut after `limit` bytes with " ..." appended
// so that a log line stays readable.
std::string ToHex(const uint8_t* data, size_t size, size_t limit = 256);
inline std::string ToHex(const Bytes& b, size_t limit = 256) {
  return ToHex(b.data(), b.size(), limit);
}

// Removes spaces, tabs and a trailing "\r" at both ends.
std::string_view TrimBlanks(std::string_view s);

}  // namespace tcd::device_sim
