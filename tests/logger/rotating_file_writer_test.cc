/*
 * Exercises size-based rotation, gzip compression, pruning and concurrent logging on real files.
 * The fixture gives each test a directory of its own and can list the rotated files or join their
 * unpacked content with the current file, so a test compares what it wrote with what is on disk.
 * The tests call Flush before they look, since they expect rotated files to be compressed and
 * pruned by then.
 */
#include "logger/rotating_file_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "logger/logger.h"
#include "tests/logger/test_support.h"

namespace tcd::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("rotation_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted run may have left. The directory is not created here, so in most
    // tests the writer has to make it.
    fs::remove_all(dir_);
    path_ = (dir_ / "driver.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Names of the rotated files, oldest first.
  std::vector<std::string> Backups() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      // Whatever is not the current file counts as a backup, so a stray temporary file also shows
      // up and breaks the expected counts.
      if (name != "driver.log") names.push_back(name);
    }
    // Directory iteration has no defined order. Sorting by name gives oldest first only while the
    // stamp in the name sorts like time.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Everything written so far, rotated files first.
  std::string AllContent() {
    std::string all;
    for (const std::string& b : Backups()) all += testing::ReadGzip((dir_ / b).string());
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return all + ss.str();
  }

  static std::string Line(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "record %05d ..........\n", i);  // 24 bytes
    return buf;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(RotatingFileWriterTest, RotatedFilesAreCompressedAndKeepEveryRecord) {
  std::string written;
  {
    // The inner scope destroys this writer before a second one opens the same path below.
    RotationOptions o;
    // Two records take 48 bytes and a third would make 72, so every third write rotates first.
    // Nine records leave four rotated files of two and one record in the current file.
    o.max_bytes = 60;  // two records per file
    RotatingFileWriter w(path_, o);
    for (int i = 0; i < 9; ++i) {
      w.Write(Line(i));
      written += Line(i);
    }
    w.Flush();
    const auto backups = Backups();
    ASSERT_EQ(backups.size(), 4u);
    for (const std::string& b : backups) {
      EXPECT_TRUE(b.size() > 3 && b.compare(b.size() - 3, 3, ".gz") == 0) << b;
      EXPECT_EQ(testing::ReadGzip((dir_ / b).string()).size(), 2 * Line(0).size()) << b;
    }
    EXPECT_EQ(AllContent(), written);
  }
  // A new writer appends to the current file and rotates it by the same limit.
  RotationOptions o;
  // The record left in the current file must count towards the limit: 24 bytes plus Line(9) make
  // 48, and Line(10) would make 72, which forces the fifth rotation.
  o.max_bytes = 60;
  RotatingFileWriter w(path_, o);
  w.Write(Line(9));
  w.Write(Line(10));
  written += Line(9) + Line(10);
  w.Flush();
  EXPECT_EQ(Backups().size(), 5u);
  EXPECT_EQ(AllContent(), written);
}

TEST_F(RotatingFileWriterTest, ARecordLargerThanTheLimitIsWrittenWhole) {
  RotationOptions o;
  // The limit is below the 24 bytes of a single record, which must be neither split nor dropped.
  o.max_bytes = 10;
  RotatingFileWriter w(path_, o);
  w.Write(Line(1));
  w.Write(Line(2));
  w.Flush();
  EXPECT_EQ(AllContent(), Line(1) + Line(2));
}

TEST_F(RotatingFileWriterTest, PrunesByCountAndAge) {
  struct Case {
    const char* name;
    uint32_t max_count;
    int max_age_days;
    size_t kept;  // rotated files left, the newest ones
  };
  // Eight rotations: four stamped 30 days ago, four now.
  const Case cases[] = {
      {"no limits", 0, 0, 8},
      {"count", 3, 0, 3},
      {"age", 0, 7, 4},
      {"count within age", 2, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    // The clock stands still between the jumps made below, so several rotations share one time.
    // Their names must still differ and sort in the order of writing, or the checks on the oldest
    // and newest file fail.
    std::atomic<int64_t> now_hours{30 * 24};
    RotationOptions o;
    o.max_bytes = 30;  // one record per file
    o.max_count = c.max_count;
    // Zero for the count or the age means no limit, as the first case shows.
    o.max_age = hours(24) * c.max_age_days;
    o.clock = [&now_hours] { return system_clock::time_point(hours(now_hours.load())); };
    RotatingFileWriter w(path_, o);
    for (int i = 0; i < 9; ++i) {
      if (i == 5) now_hours += 30 * 24;
      w.Write(Line(i));
    }
    w.Flush();
    const auto backups = Backups();
    ASSERT_EQ(backups.size(), c.kept);
    // The newest rotated file holds the record written just before the current one.
    EXPECT_EQ(testing::ReadGzip((dir_ / backups.back()).string()), Line(7));
    EXPECT_EQ(testing::ReadGzip((dir_ / backups.front()).string()), Line(8 - c.kept));
  }
}

TEST_F(RotatingFileWriterTest, CompressesFilesLeftUncompressedByAnEarlierRun) {
  fs::create_directories(dir_);
  // A rotated file that was never compressed, next to a half-made archive of it. Only one finished
  // .gz may remain, built from the plain file and not from the partial one.
  const std::string left = path_ + ".20240102T030405.000Z";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // writer starts.
  std::ofstream(left) << Line(1);
  std::ofstream(left + ".gz.tmp") << "partial";
  RotatingFileWriter w(path_, RotationOptions{});
  w.Flush();
  EXPECT_EQ(Backups(), std::vector<std::string>{"driver.log.20240102T030405.000Z.gz"});
  EXPECT_EQ(testing::ReadGzip(left + ".gz"), Line(1));
}

TEST_F(RotatingFileWriterTest, ConcurrentRecordsNeverInterleaveOrGetLost) {
  LogSettings s;
  s.format = "text";
  s.syslog = {"p-s-d", "p"};
  RotationOptions o;
  // 2400 records of more than 100 bytes each overrun 16 KiB many times, so rotation happens while
  // the threads are writing.
  o.max_bytes = 16 << 10;
  auto writer = std::make_shared<RotatingFileWriter>(path_, o);
  InitLogger(s, writer);
  constexpr int kThreads = 6;
  constexpr int kEach = 400;
  {
    // Leaving this scope joins the threads, so all records are handed over before the logger is
    // switched.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const Logger log = WithField("thread", t);
        for (int i = 0; i < kEach; ++i) log.Infof("record %d of %d %s", i, t, std::string(40, 'x'));
      });
    }
  }
  // Points the process-wide logger at another writer, so later records do not land in a directory
  // that TearDown deletes.
  InitLogger(s, std::make_shared<testing::CaptureWriter>());
  writer->Flush();
  ASSERT_GT(Backups().size(), 3u);

  // The line count alone would miss one lost record balanced by one written twice; the set of
  // distinct pairs must reach the same total.
  std::set<std::pair<int, int>> seen;
  std::istringstream lines(AllContent());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    int i = -1, t = -1, t2 = -2;
    const auto at = line.find("msg=\"record ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "msg=\"record %d of %d", &i, &t), 2) << line;
    // The tail has to follow the message without a gap, and the thread number after it must equal
    // the one inside the message. A line mixed from two records fails one of these checks.
    const std::string tail =
        " " + std::string(40, 'x') + "\" logType=__syslog__ service=p-s-d projectId=p thread=";
    ASSERT_NE(line.find(tail), std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find(tail) + tail.size(), "%d", &t2), 1) << line;
    EXPECT_EQ(t, t2) << line;
    seen.emplace(t, i);
  }
  EXPECT_EQ(count, kThreads * kEach);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tcd::logger
