/*
 * Appends log records to one file and, when the next record would pass the size limit, renames
 * that file to a UTC-stamped backup and opens a fresh one. Compression and pruning run on a
 * background thread that rescans the directory on each pass, so backups left by an earlier run are
 * treated like new ones. mu_ covers the write path, maint_mu_ the pending, busy and stop flags.
 * Rotate takes maint_mu_ while holding mu_, so the maintenance side must not take mu_; it reads
 * just the constant members and the clock.
 */
#include "logger/rotating_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

namespace tcd::logger {
namespace {

namespace fs = std::filesystem;

constexpr size_t kStampLen = 20;  // 20060102T150405.000Z
constexpr std::string_view kGz = ".gz";
constexpr std::string_view kTmp = ".gz.tmp";

// Splits the value into seconds and milliseconds: 1700000000123 gives 20231114T221320.123Z.
// ParseStamp reverses this, and CompressAndPrune rebuilds file names from the parsed number, so
// both must change together.
std::string FormatStamp(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// Milliseconds since the epoch of a stamp written by FormatStamp, or -1.
int64_t ParseStamp(std::string_view s) {
  if (s.size() != kStampLen || s[8] != 'T' || s[15] != '.' || s[19] != 'Z') return -1;
  // Checked before std::stoi, which throws on text without a leading digit; an exception on the
  // maintenance thread would end the process.
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 16, 17, 18}) {
    if (s[i] < '0' || s[i] > '9') return -1;
  }
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  return static_cast<int64_t>(timegm(&tm)) * 1000 + num(16, 3);
}

int64_t ToMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Compresses `from` into `to` through a temporary file, so that `to` is never a partial archive.
bool CompressFile(const std::string& from, const std::string& to, const std::string& tmp) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  gzFile out = gzopen(tmp.c_str(), "wb");
  if (out == nullptr) {
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // gzwrite returns the count of uncompressed bytes it took, 0 on error, so it is compared with
    // the bytes read.
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // Closing writes out buffered data and the gzip trailer, so a full disk may show up only here;
  // the rename has to wait for this result.
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) fs::rename(tmp, to, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

RotationOptions RotationOptions::FromSettings(const LogSettings& settings) {
  RotationOptions o;
  const uint64_t mb =
      settings.rotation_size > 0 ? static_cast<uint64_t>(settings.rotation_size) : 100;
  // The setting counts units of 2^20 bytes: 100 becomes 104857600. Zero selects 100, not an
  // unlimited file.
  o.max_bytes = mb << 20;
  o.max_count = settings.rotation_count;
  if (settings.max_age > 0) o.max_age = std::chrono::hours(24) * settings.max_age;
  return o;
}

RotatingFileWriter::RotatingFileWriter(std::string path, RotationOptions options)
    : path_(std::move(path)),
      dir_(fs::path(path_).parent_path().string()),
      base_(fs::path(path_).filename().string()),
      options_(std::move(options)) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A failed open is not reported here; fd_ stays -1 and the next Write tries again.
    OpenFile();
  }
  maint_thread_ = std::thread([this] { MaintenanceLoop(); });
  // Files rotated by an earlier run that ended before compressing them are picked up now.
  RequestMaintenance();
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard<std::mutex> lock(maint_mu_);
    // Set under the lock so that the loop cannot miss it between testing its condition and going
    // to sleep. No Write may still be running, since mu_ is not taken here.
    stop_ = true;
  }
  maint_cv_.notify_all();
  maint_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Called under mu_ for backup names and from the maintenance thread for ages, so a supplied clock
// must allow concurrent calls.
std::chrono::system_clock::time_point RotatingFileWriter::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

bool RotatingFileWriter::OpenFile() {
  std::error_code ec;
  if (!dir_.empty()) fs::create_directories(dir_, ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat st {};
  // An existing file is appended to, so the bytes already in it count towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

std::string RotatingFileWriter::NextBackupName() {
  // Stamps strictly increase, even for two rotations in one millisecond or a clock set back: after
  // 5000, a clock reading 4990 gives 5001. The loop then skips names already on disk, raw or
  // compressed, which a rename would otherwise overwrite or mix up.
  int64_t stamp = std::max(ToMillis(Now()), last_stamp_ms_ + 1);
  for (;; ++stamp) {
    std::string name = path_ + "." + FormatStamp(stamp);
    std::error_code ec;
    if (!fs::exists(name, ec) && !fs::exists(name + std::string(kGz), ec)) {
      last_stamp_ms_ = stamp;
      return name;
    }
  }
}

void RotatingFileWriter::Rotate() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  // If the rename fails, OpenFile reopens the same file and records go on being appended there.
  fs::rename(path_, NextBackupName(), ec);
  OpenFile();
  RequestMaintenance();
}

void RotatingFileWriter::Fallback(std::string_view record, int err) {
  // A record that cannot reach the file still reaches the operator.
  if (!failure_reported_) {
    // One notice per outage: the next successful Write clears the flag.
    failure_reported_ = true;
    std::string notice = "log file " + path_ + " is not writable (" + std::strerror(err) +
                         "), records go to standard error\n";
    StderrWriter()->Write(notice);
  }
  StderrWriter()->Write(record);
}

void RotatingFileWriter::Write(std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0 && !OpenFile()) return Fallback(record, errno);
  // A record larger than the limit still goes out whole, alone in a fresh file.
  if (size_ > 0 && size_ + record.size() > options_.max_bytes) {
    Rotate();
    if (fd_ < 0) return Fallback(record, errno);
  }
  if (!WriteFully(fd_, record)) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd_);
    // Makes the next Write reopen the file and read its real size, including a partly written
    // record.
    fd_ = -1;
    return Fallback(record, err);
  }
  size_ += record.size();
  failure_reported_ = false;
}

void RotatingFileWriter::RequestMaintenance() {
  {
    std::lock_guard<std::mutex> lock(maint_mu_);
    maint_pending_ = true;
  }
  // The loop and Flush callers wait on the same condition variable, so waking just one could miss
  // the loop.
  maint_cv_.notify_all();
}

void RotatingFileWriter::Flush() {
  std::unique_lock<std::mutex> lock(maint_mu_);
  maint_cv_.wait(lock, [this] { return !maint_pending_ && !maint_busy_; });
}

void RotatingFileWriter::MaintenanceLoop() {
  std::unique_lock<std::mutex> lock(maint_mu_);
  for (;;) {
    maint_cv_.wait(lock, [this] { return maint_pending_ || stop_; });
    // Pending work is finished even when stopping: a rotated file is never left behind half done.
    if (!maint_pending_) return;
    // Cleared before the pass: a rotation during the scan sets it again and gets a pass of its
    // own. Several requests before a pass merge into one.
    maint_pending_ = false;
    maint_busy_ = true;
    lock.unlock();
    CompressAndPrune();
    lock.lock();
    maint_busy_ = false;
    maint_cv_.notify_all();
  }
}

void RotatingFileWriter::CompressAndPrune() {
  struct Backup {
    bool raw = false;
    bool gz = false;
  };
  std::map<int64_t, Backup> backups;
  const std::string prefix = base_ + ".";
  const fs::path dir = dir_.empty() ? fs::path(".") : fs::path(dir_);
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.size() == kStampLen + kTmp.size() && rest.substr(kStampLen) == kTmp) {
      // Left by an interrupted compression; the raw file it came from is still there.
      std::error_code rm_ec;
      fs::remove(it->path(), rm_ec);
      continue;
    }
    const bool gz = rest.size() == kStampLen + kGz.size() && rest.substr(kStampLen) == kGz;
    // Other files that share the prefix, such as a copy ending in ".old", are left alone.
    if (!gz && rest.size() != kStampLen) continue;
    const int64_t stamp = ParseStamp(rest.substr(0, kStampLen));
    if (stamp < 0) continue;
    (gz ? backups[stamp].gz : backups[stamp].raw) = true;
  }

  auto raw_name = [&](int64_t stamp) { return path_ + "." + FormatStamp(stamp); };
  for (auto& [stamp, b] : backups) {
    if (!b.raw) continue;
    const std::string raw = raw_name(stamp);
    const std::string gz = raw + std::string(kGz);
    // On failure the raw file stays and the next pass retries it. If a run ended between the
    // rename and the removal, both forms exist and the archive is simply written again.
    if (CompressFile(raw, gz, raw + std::string(kTmp))) {
      std::error_code rm_ec;
      fs::remove(raw, rm_ec);
      b.raw = false;
      b.gz = true;
    }
  }

  const int64_t now_ms = ToMillis(Now());
  const int64_t max_age_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.max_age).count();
  size_t kept = 0;
  // Walks from newest to oldest, so the count limit spares the latest backups: with max_count 3
  // and five backups, the two oldest go. A stamp counts once, whether raw, compressed or both.
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    const bool too_many = options_.max_count > 0 && kept >= options_.max_count;
    const bool too_old = max_age_ms > 0 && it->first < now_ms - max_age_ms;
    if (!too_many && !too_old) {
      ++kept;
      continue;
    }
    const std::string raw = raw_name(it->first);
    std::error_code rm_ec;
    fs::remove(raw, rm_ec);
    fs::remove(raw + std::string(kGz), rm_ec);
  }
}

}  // namespace tcd::logger
