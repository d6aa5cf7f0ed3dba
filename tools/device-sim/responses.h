#pragma once
// Canned answers to what a client sends: rules written "REQUEST => RESPONSE", both sides in the
// frame notation of frame_text.h. A request ending in "*" matches any received chunk that starts
// with the bytes before the star; otherwise the chunk must equal the request. The first
// matching rule wins; an empty response swallows the request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/utils/errors.h"
#include "tools/device-sim/frame_text.h"

namespace tcd::device_sim {

struct ResponseRule {
  Bytes request;
  bool prefix = false;
  Bytes response;
};

// Decodes one "REQUEST => RESPONSE" line.
Error ParseResponseRule(std::string_view line, ResponseRule* out);

// Reads a responses file; blank lines and lines starting with "#" are skipped.
Error LoadResponsesFile(const std::string& path, std::vector<ResponseRule>* out);

// The rule that answers `chunk`, or nullptr.
const ResponseRule* MatchResponse(const std::vector<ResponseRule>& rules, const uint8_t* chunk,
                                  size_t size);

}  // namespace tcd::device_sim
