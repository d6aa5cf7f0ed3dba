/*
 * Helpers for the logger tests: an in-memory writer, a time zone guard and a gzip reader.
 */
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/log_writer.h"

namespace tcd::logger::testing {

// Keeps every record it receives.
class CaptureWriter final : public LogWriter {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.emplace_back(record);
  }
  std::vector<std::string> Records() {
    // Returns a copy made under the lock, so the caller can walk it while other threads still
    // write.
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Sets the local time zone for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied at once, because setenv may invalidate the pointer. An empty old_ means TZ was unset,
    // which the destructor restores with unsetenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A file that cannot be opened gives an empty string, and a read error ends the text early without
// a report.
inline std::string ReadGzip(const std::string& path) {
  std::string out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

}  // namespace tcd::logger::testing
