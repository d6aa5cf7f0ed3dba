#pragma once
// Topic helpers shared by the message-queue clients. Header-only so that every client folder can
// use them without a library cycle with NewMQ, which links the clients.

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tcd::mq {

// The parts joined with `sep`.
inline std::string JoinTopic(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// `s` cut at `sep` into at most `n` pieces, the last one holding the rest: all pieces when `n` is
// negative, none when it is 0. An empty text is one empty piece.
inline std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos || sep.empty()) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.emplace_back(s);
  return out;
}

// True when `topic` matches the subscription: "+" stands for one or more characters other than
// "/", "#" for any characters; everything else is taken as a regular expression. A subscription
// that is not a valid expression matches nothing.
inline bool mqttMatch(const std::string& subscription, const std::string& topic) {
  std::string pattern = "^";
  for (char c : subscription) {
    if (c == '+') {
      pattern += "[^/]+";
    } else if (c == '#') {
      pattern += ".*";
    } else {
      pattern += c;
    }
  }
  pattern += "$";
  try {
    return std::regex_search(topic, std::regex(pattern));
  } catch (const std::regex_error&) {
    // Subscriptions are taken as expressions unescaped; a malformed one must not take the
    // consuming task down.
    return false;
  }
}

}  // namespace tcd::mq
