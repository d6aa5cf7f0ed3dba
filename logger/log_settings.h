#pragma once
// The "log" section of the process settings, filled by the settings loader and handed to
// InitLogger.

#include <cstdint>
#include <string>

namespace tcd::logger {

// Numeric level of the settings and of SetLevel: 0-2 error, 3 warning, 4 info, 5 debug, 6+ info.
using LogLevel = uint32_t;

// The identity every record of this process carries ("service" and the fallback "projectId").
struct Syslog {
  std::string service_name;
  std::string project_id;
};

struct LogSettings {
  LogLevel level = 4;
  // Exactly "json" selects JSON records; any other value key=value text records.
  std::string format = "json";
  // "stdout", "stderr" or "file"; anything else (and "file" without output_file) is stdout.
  std::string output = "stdout";
  std::string output_file;
  int64_t max_age = 0;          // days a rotated file is kept; 0 keeps them regardless of age
  int64_t rotation_size = 0;    // megabytes per file; 0 means 100
  uint32_t rotation_count = 0;  // rotated files kept; 0 keeps them all
  int64_t rotation_time = 0;    // read with the other settings but not used by the logger
  Syslog syslog;
};

}  // namespace tcd::logger
