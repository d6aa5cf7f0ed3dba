#pragma once
// A log file that is rotated by size. Rotated files are renamed to
// <file>.<UTC time of rotation as 20060102T150405.000Z>, then gzip-compressed to <that name>.gz
// and pruned by count and age on a background thread, so a record write never waits for
// compression.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logger/log_settings.h"
#include "logger/log_writer.h"

namespace tcd::logger {

struct RotationOptions {
  // A new file is started when a record would take the current one past this size.
  uint64_t max_bytes = 100ull << 20;
  // Rotated files kept; 0 keeps them all.
  uint32_t max_count = 0;
  // Rotated files older than this are removed; zero keeps them regardless of age.
  std::chrono::system_clock::duration max_age{0};
  // Source of the rotation time (names and age); the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;

  static RotationOptions FromSettings(const LogSettings& settings);
};

class RotatingFileWriter final : public LogWriter {
 public:
  RotatingFileWriter(std::string path, RotationOptions options);
  // Finishes the compression of every file rotated so far.
  ~RotatingFileWriter() override;

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  void Write(std::string_view record) override;

  // Blocks until every rotated file has been compressed and the old ones pruned.
  void Flush();

 private:
  std::chrono::system_clock::time_point Now() const;
  bool OpenFile();                                  // requires mu_
  void Rotate();                                    // requires mu_
  std::string NextBackupName();                     // requires mu_
  void Fallback(std::string_view record, int err);  // requires mu_
  void RequestMaintenance();
  void MaintenanceLoop();
  void CompressAndPrune();

  const std::string path_;
  const std::string dir_;
  const std::string base_;
  const RotationOptions options_;

  std::mutex mu_;  // the file, its size and the naming state
  int fd_ = -1;
  uint64_t size_ = 0;
  int64_t last_stamp_ms_ = 0;
  bool failure_reported_ = false;

  std::mutex maint_mu_;
  std::condition_variable maint_cv_;
  bool maint_pending_ = false;
  bool maint_busy_ = false;
  bool stop_ = false;
  std::thread maint_thread_;
};

}  // namespace tcd::logger
