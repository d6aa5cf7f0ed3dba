// The examples of the script authors' reference (docs/scripting.md) marked as checked: each group
// of a split handler, a parse handler, a hex capture and the records it must give is replayed
// through the driver's own split, parse and conversion code, whole and in reads of 1 to 8 bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "tools/replay/replay.h"

namespace tcd {
namespace {

struct DocExample {
  int line = 0;  // of its records block
  std::string split, parse, capture, records;
};

// The fenced blocks "```js split", "```js parse", "```hex capture" and "```text records"; a
// records block closes an example with the latest blocks of the other three kinds.
std::vector<DocExample> ReadExamples(const std::string& path) {
  std::ifstream in(path);
  std::vector<DocExample> examples;
  DocExample current;
  std::string line, kind, body;
  int number = 0;
  bool inside = false;
  while (std::getline(in, line)) {
    ++number;
    if (!inside && line.rfind("```", 0) == 0 && line.size() > 3) {
      kind = line.substr(3);
      inside = true;
      body.clear();
      continue;
    }
    if (inside && line == "```") {
      inside = false;
      if (kind == "js split") current.split = body;
      if (kind == "js parse") current.parse = body;
      if (kind == "hex capture") current.capture = body;
      if (kind == "text records") {
        current.records = body;
        current.line = number;
        examples.push_back(current);
      }
      continue;
    }
    if (inside) body += line + "\n";
  }
  return examples;
}

// A table whose devices and data points are the ones the expected records name.
std::string ConfigFor(const DocExample& ex) {
  nlohmann::json tags = nlohmann::json::array(), devices = nlohmann::json::array();
  std::vector<std::string> tag_ids, device_ids;
  std::istringstream lines(ex.records);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line);
    const std::string id = record["id"];
    if (std::find(device_ids.begin(), device_ids.end(), id) == device_ids.end()) {
      device_ids.push_back(id);
      devices.push_back({{"id", "dev-" + id}, {"device", {{"settings", {{"customID", id}}}}}});
    }
    for (const auto& [key, value] : record["values"].items()) {
      if (std::find(tag_ids.begin(), tag_ids.end(), key) != tag_ids.end()) continue;
      tag_ids.push_back(key);
      tags.push_back({{"id", key}, {"name", key}});
    }
  }
  nlohmann::json settings = {{"address", "127.0.0.1:1"},
                             {"splitHandler", ex.split},
                             {"parseHandler", ex.parse},
                             {"connectionHandler", "function handler() {}"},
                             {"commandHandler", "function handler() {}"}};
  return nlohmann::json{{"id", "doc"},
                        {"tables",
                         {{{"id", "doc"},
                           {"device", {{"tags", tags}, {"settings", settings}}},
                           {"devices", devices}}}}}
      .dump();
}

// The records a replay printed, without their time, one a line.
std::string RecordsOf(const std::string& report) {
  static const std::regex time("\"time\":-?[0-9]+,");
  std::string out;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  record ", 0) != 0) continue;
    line = line.substr(9, line.find(" -> device") - 9);
    out += std::regex_replace(line, time, "") + "\n";
  }
  return out;
}

TEST(ScriptingDocTest, CheckedExamplesGiveTheirRecords) {
  const std::vector<DocExample> examples =
      ReadExamples(std::string(TCD_SOURCE_DIR) + "/docs/scripting.md");
  ASSERT_GE(examples.size(), 2u);
  std::ostringstream log;
  logger::LogSettings settings;
  settings.format = "text";
  logger::InitLogger(settings, replay::StreamLogWriter(log));
  for (const DocExample& ex : examples) {
    SCOPED_TRACE("docs/scripting.md:" + std::to_string(ex.line));
    ASSERT_FALSE(ex.split.empty() || ex.parse.empty() || ex.capture.empty());
    replay::ReplayOptions options;
    options.config_text = ConfigFor(ex);
    ASSERT_FALSE(replay::ParseHex(ex.capture, &options.capture));
    for (size_t chunk = 0; chunk <= 8; ++chunk) {
      SCOPED_TRACE(chunk);
      options.chunk = chunk;
      std::ostringstream out;
      replay::ReplaySummary summary;
      ASSERT_EQ(replay::RunReplay(options, out, &summary), 0) << out.str();
      EXPECT_EQ(RecordsOf(out.str()), ex.records) << out.str() << log.str();
      EXPECT_EQ(summary.script_errors, 0) << log.str();
      EXPECT_EQ(summary.unconsumed, 0u) << out.str();
    }
  }
  logger::LogSettings restore;
  restore.output = "stderr";
  logger::InitLogger(restore);
}

}  // namespace
}  // namespace tcd
