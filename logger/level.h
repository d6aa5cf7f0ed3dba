#pragma once
// Record levels and the shared level cell that every logger derived from one process logger
// consults, so a level change reaches loggers that were derived before it.

#include <atomic>
#include <memory>
#include <string_view>

#include "logger/log_settings.h"

namespace tcd::logger {

// Ordered from least to most severe; a record is written when its level is at or above the cell.
enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

Level LevelFromLogLevel(LogLevel level);
// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelText(Level level);

class LevelCell {
 public:
  explicit LevelCell(Level level) : level_(static_cast<int>(level)) {}

  void Set(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<int> level_;
};

}  // namespace tcd::logger
