/*
 * Turns clock times into the date texts of messages. LocalTm does the zone lookup for both
 * LocalZonedTime, which keeps only the offset, and FormatLocalDateTime, which prints the fields.
 * FormatRfc3339 relies on the offset stored with the time and not on the process's zone.
 */
#include "sdk/driver/output/time_text.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace tcd::output {
namespace {

struct tm LocalTm(std::chrono::system_clock::time_point t) {
  // Rounds down, not towards zero: half a second before the epoch is second -1, not 0.
  const time_t secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

entity::ZonedTime LocalZonedTime(std::chrono::system_clock::time_point t) {
  return entity::ZonedTime{.time = t, .utc_offset = std::chrono::seconds(LocalTm(t).tm_gmtoff)};
}

std::string FormatRfc3339(const entity::ZonedTime& t) {
  using namespace std::chrono;
  // Adding the offset first lets the calendar fields be read as if they were UTC: 00:00 UTC at
  // +08:00 prints as 08:00.
  const sys_seconds local = floor<seconds>(t.time) + t.utc_offset;
  const sys_days day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(local - day);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, n);
  const int64_t offset_minutes = t.utc_offset.count() / 60;
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so hours and minutes come from the absolute value: -12600 s
    // is -210 minutes, giving "-03:30".
    const int64_t a = std::llabs(offset_minutes);
    n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset_minutes < 0 ? '-' : '+',
                      static_cast<long long>(a / 60), static_cast<long long>(a % 60));
    out.append(buf, n);
  }
  return out;
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point t) {
  const struct tm tm = LocalTm(t);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace tcd::output
