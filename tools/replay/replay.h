#pragma once
// Replays a capture of received bytes through a table's handler scripts, the way one connection
// of the driver would receive them: the real split and parse runtimes, the real framing loop and
// the real point conversion, with a message queue that only prints what would be published. No
// broker, manager or network is involved.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "logger/log_writer.h"
#include "sdk/driver/entity/any_value.h"
#include "sdk/utils/errors.h"

namespace tcd::replay {

struct ReplayOptions {
  // The instance configuration, as the driver's Start receives it.
  std::string config_text;
  // The table to replay; empty picks the first one of the configuration.
  std::string table;
  // The server address whose connection is replayed; empty picks the table's first one.
  std::string address;
  // Project of the published topics; empty takes the table's "project", else "replay".
  std::string project;
  // The groupId setting, a log field of the runtimes.
  std::string group;
  // The received bytes.
  std::vector<uint8_t> capture;
  // Bytes per read handed to the framing loop; 0 hands over the whole capture in one read.
  size_t chunk = 0;
};

// What a replay went through, besides the report it printed.
struct ReplaySummary {
  int packets = 0;             // packets cut by the split handler (the empty end packet excluded)
  int points = 0;              // points published
  int script_errors = 0;       // split or parse handler failures
  int publish_failures = 0;    // points the conversion refused
  bool stopped_early = false;  // the framing loop stopped with an error
  size_t unconsumed = 0;       // bytes the split handler left unconsumed at the end
};

// Runs the replay and writes the report to `out`. The driver's own log lines go through the
// process logger. Returns 0 when the replay ran (script failures at run time included), 1 when
// the configuration or a handler script is unusable (the reason is written to `out`).
int RunReplay(const ReplayOptions& options, std::ostream& out, ReplaySummary* summary = nullptr);

// Reads hex text: bytes as pairs of hex digits, optionally with a "0x" prefix, separated by
// white space, commas or colons, or run together ("0103"); "#" starts a comment to the end of the
// line.
[[nodiscard]] Error ParseHex(std::string_view text, std::vector<uint8_t>* out);

// Why a split handler's result that the driver reads as "no result" reads so only by its shape
// (members outside "package", a negative drop, a package member missing, negative or zero);
// empty when it does not.
std::string SplitShapeWarning(const entity::AnyValue& result);

// Bytes as lower-case hex pairs separated by spaces.
std::string HexBytes(const uint8_t* data, size_t size);

// A log writer that appends each record as a line to a stream (standard error for the command,
// a string stream for tests).
std::shared_ptr<logger::LogWriter> StreamLogWriter(std::ostream& stream);

}  // namespace tcd::replay
