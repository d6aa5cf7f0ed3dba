#include "logger/level.h"

namespace tcd::logger {

Level LevelFromLogLevel(LogLevel level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
      return Level::kError;
    case 3:
      return Level::kWarn;
    case 5:
      return Level::kDebug;
    default:
      // 4, and every value above 5: the settings have no level finer than debug.
      return Level::kInfo;
  }
}

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace tcd::logger
