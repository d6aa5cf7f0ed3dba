/*
 * Reads the rules for canned answers and finds the one that fits a received chunk. The loader
 * keeps the rules in file order and MatchResponse scans them from the front, so a narrow rule must
 * stand above a broader one.
 */
#include "tools/device-sim/responses.h"

#include <algorithm>
#include <fstream>

#include "sdk/utils/format.h"

namespace tcd::device_sim {

Error ParseResponseRule(std::string_view line, ResponseRule* out) {
  // The spaced arrow first, so that a text request may hold a bare "=>".
  std::string_view arrow_text = " => ";
  size_t arrow = line.find(arrow_text);
  if (arrow == std::string_view::npos) {
    arrow_text = "=>";
    arrow = line.find(arrow_text);
  }
  if (arrow == std::string_view::npos) return Error::New("expected \"REQUEST => RESPONSE\"");
  // Trimming applies to text as well, so a blank at either end of a text response has to be
  // written as \x20.
  std::string_view request = TrimBlanks(line.substr(0, arrow));
  std::string_view response = TrimBlanks(line.substr(arrow + arrow_text.size()));
  ResponseRule rule;
  // The star is taken off before decoding, in text requests too; a literal star at the end is
  // written \x2A. A lone "*" leaves an empty prefix, which matches any chunk.
  if (!request.empty() && request.back() == '*') {
    rule.prefix = true;
    request = TrimBlanks(request.substr(0, request.size() - 1));
  }
  if (Error err = ParseFrameText(request, &rule.request)) {
    return Error::Wrap(Sprintf("request: %w", err), err);
  }
  if (rule.request.empty() && !rule.prefix) return Error::New("empty request");
  if (Error err = ParseFrameText(response, &rule.response)) {
    return Error::Wrap(Sprintf("response: %w", err), err);
  }
  *out = std::move(rule);
  return {};
}

Error LoadResponsesFile(const std::string& path, std::vector<ResponseRule>* out) {
  std::ifstream in(path);
  if (!in) return Error::New(Sprintf("cannot open responses file %s", path));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Trimming turns "01 => " into "01 =>", which the bare arrow then splits into request 01 and
    // an empty response.
    std::string_view view = TrimBlanks(line);
    if (view.empty() || view.front() == '#') continue;
    ResponseRule rule;
    if (Error err = ParseResponseRule(view, &rule)) {
      return Error::Wrap(Sprintf("%s:%d: %w", path, number, err), err);
    }
    out->push_back(std::move(rule));
  }
  return {};
}

const ResponseRule* MatchResponse(const std::vector<ResponseRule>& rules, const uint8_t* chunk,
                                  size_t size) {
  for (const ResponseRule& rule : rules) {
    // The size test comes first because std::equal would otherwise read past the end of a shorter
    // chunk.
    if (rule.prefix ? size >= rule.request.size() &&
                          std::equal(rule.request.begin(), rule.request.end(), chunk)
                    : size == rule.request.size() &&
                          std::equal(rule.request.begin(), rule.request.end(), chunk)) {
      return &rule;
    }
  }
  return nullptr;
}

}  // namespace tcd::device_sim
