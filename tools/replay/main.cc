// tcd-replay: runs a table's split and parse handlers over a capture of received bytes and prints
// the packets, the records and the points as they would be published. See README.md in this
// folder.

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "logger/logger.h"
#include "sdk/utils/format.h"
#include "tools/replay/replay.h"

namespace {

// Binary mode keeps a raw capture byte for byte. An empty file gives an empty string and true;
// false means the file could not be opened or the read went bad part way.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Replays a capture of received bytes through a table's handler scripts"};
  std::string config_path, capture_path;
  bool hex = false, debug = false;
  tcd::replay::ReplayOptions options;
  app.add_option("--config", config_path, "Instance configuration (the document Start takes)")
      ->required();
  app.add_option("--capture", capture_path, "The received bytes")->required();
  app.add_flag("--hex", hex, "The capture is hex text (\"01 03 04 ..\") instead of raw bytes");
  app.add_option("--chunk", options.chunk, "Feed the capture in reads of N bytes (0: all at once)");
  app.add_option("--table", options.table, "Table id (default: the first table)");
  app.add_option("--address", options.address,
                 "Server address of the replayed connection (default: the table's first)");
  app.add_option("--project", options.project,
                 "Project of the topics (default: the table's project, else \"replay\")");
  app.add_option("--group", options.group, "The groupId setting");
  app.add_flag("--debug", debug, "Show the driver's debug log lines too");
  // On a parse failure, and also for --help, this macro returns from main with the parser's exit
  // code, so nothing below runs without both required paths.
  CLI11_PARSE(app, argc, argv);

  // The driver's own log lines (warnings, script errors) go to standard error as text.
  tcd::logger::LogSettings log;
  log.format = "text";
  log.output = "stderr";
  log.level = debug ? 5 : 4;
  // Logs go to standard error and the report to standard output, so the two can be redirected
  // separately. The logger is set up before the first file is read.
  tcd::logger::InitLogger(log, tcd::replay::StreamLogWriter(std::cerr));

  if (!ReadFile(config_path, &options.config_text)) {
    std::cout << "error: cannot read the configuration '" << config_path << "'\n";
    return 1;
  }
  std::string capture;
  if (!ReadFile(capture_path, &capture)) {
    std::cout << "error: cannot read the capture '" << capture_path << "'\n";
    return 1;
  }
  if (hex) {
    // An Error tests true when it holds a failure, so this branch runs only on bad hex text.
    if (tcd::Error e = tcd::replay::ParseHex(capture, &options.capture)) {
      std::cout << "error: the capture is not hex text: " << tcd::Sprintf("%v", e) << "\n";
      return 1;
    }
  } else {
    options.capture.assign(capture.begin(), capture.end());
  }
  // The exit code is 1 only when the replay could not be set up. Parse errors, refused points and
  // an early stop still give 0 and show in the summary line.
  return tcd::replay::RunReplay(options, std::cout);
}
