#pragma once
// Reading the profiling server's pages as a scraper would: over HTTP on loopback, the metrics
// parsed into their samples.

#include <httplib.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tcd::testing {

struct Page {
  int status = 0;
  std::string content_type;
  std::string body;
};

// GET `path` from 127.0.0.1:`port`; nothing when the server does not answer within a few seconds.
inline std::optional<Page> Fetch(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  for (int i = 0; i < 50; ++i) {
    if (auto res = client.Get(path)) {
      return Page{res->status, res->get_header_value("Content-Type"), res->body};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The samples of a text exposition by their name with labels as written
// ("tcp_client_driver_records_total{table=\"t1\"}"); comment lines are left out.
inline std::map<std::string, double> ParseSamples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

}  // namespace tcd::testing
