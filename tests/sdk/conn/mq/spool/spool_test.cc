// The disk spool: order and acknowledgement across reopening, records torn by a crash, a full
// spool, the directory lock and files that are not the spool's own, and a process killed while
// it appends.

#include "sdk/conn/mq/spool/spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tcd::mq::spool {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tcd-spool-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    settings_.dir = dir_ + "/spool";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Spool> Open() {
    std::unique_ptr<Spool> s;
    warnings_.clear();
    Error e = Spool::Open(settings_, &s, &warnings_);
    EXPECT_FALSE(e) << e.Text();
    return s;
  }
  static void Append(Spool& s, int from, int to) {
    for (int i = from; i <= to; ++i) {
      ASSERT_FALSE(
          s.Append({"data", "p1", "t" + std::to_string(i)}, "payload-" + std::to_string(i)));
    }
  }
  // The payload numbers of everything still to deliver, reading in batches of 7.
  static std::vector<int> Drain(Spool& s) {
    std::vector<int> got;
    std::vector<Message> batch;
    do {
      EXPECT_FALSE(s.ReadNext(7, &batch));
      for (const Message& m : batch) {
        got.push_back(std::stoi(m.payload.substr(8)));
        EXPECT_EQ(m.topic, (std::vector<std::string>{"data", "p1", "t" + m.payload.substr(8)}));
      }
    } while (!batch.empty());
    return got;
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
  std::string LastSegment() const {
    std::string last;
    for (const auto& e : fs::directory_iterator(settings_.dir)) {
      const std::string p = e.path().string();
      if (p.size() > 4 && p.substr(p.size() - 4) == ".seg" && p > last) last = p;
    }
    return last;
  }

  std::string dir_;
  SpoolSettings settings_;
  std::vector<std::string> warnings_;
};

// Messages come back in order; what was acknowledged does not come again after reopening, what
// was read but not acknowledged does, and a rewind reads again from the first unacknowledged.
TEST_F(SpoolTest, KeepsOrderAndAcknowledgementAcrossReopening) {
  for (SyncMode mode : {SyncMode::kAlways, SyncMode::kInterval, SyncMode::kNever}) {
    fs::remove_all(settings_.dir);
    settings_.sync = mode;
    settings_.segment_bytes = 300;  // several segments
    {
      auto s = Open();
      Append(*s, 1, 20);
      std::vector<Message> batch;
      ASSERT_FALSE(s->ReadNext(5, &batch));
      ASSERT_EQ(batch.size(), 5u);
      ASSERT_FALSE(s->Ack(batch[2].seq));  // 1..3 delivered
      s->Rewind();
      EXPECT_EQ(Drain(*s), Range(4, 20));
      EXPECT_EQ(s->stats().messages, 17);
    }
    auto s = Open();
    EXPECT_TRUE(warnings_.empty());
    EXPECT_EQ(Drain(*s), Range(4, 20));
    Append(*s, 21, 22);
    EXPECT_EQ(Drain(*s), Range(21, 22));
    std::vector<Message> none;
    ASSERT_FALSE(s->ReadNext(5, &none));
    EXPECT_TRUE(none.empty());
    // Acknowledging everything leaves only the segment being written.
    ASSERT_FALSE(s->Ack(1000));
    EXPECT_EQ(s->stats().messages, 0);
    int segments = 0;
    for (const auto& e : fs::directory_iterator(settings_.dir)) {
      segments += e.path().extension() == ".seg";
    }
    EXPECT_EQ(segments, 1);
  }
}

// A record a crash left half written, or one whose bytes were damaged, is cut off with a warning;
// everything before it is kept, and appending goes on after it.
TEST_F(SpoolTest, ATornOrDamagedLastRecordIsCutOffWithAWarning) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& path);
  };
  const Case cases[] = {
      {"torn", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 3); }},
      {"damaged",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-2, std::ios::end);
         f.put('#');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings_.dir);
    {
      auto s = Open();
      Append(*s, 1, 5);
    }
    c.damage(LastSegment());
    auto s = Open();
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("不完整或已损坏"), std::string::npos) << warnings_[0];
    Append(*s, 6, 6);
    EXPECT_EQ(Drain(*s), (std::vector<int>{1, 2, 3, 4, 6}));
  }
}

// A full spool drops its oldest segment first and counts the messages; the newest stay, in order.
TEST_F(SpoolTest, AFullSpoolDropsTheOldestFirstAndCountsThem) {
  settings_.max_bytes = 8192;
  settings_.segment_bytes = 1024;
  auto s = Open();
  Append(*s, 1, 400);
  const Spool::Stats st = s->stats();
  EXPECT_LE(st.bytes, settings_.max_bytes);
  EXPECT_GT(st.dropped, 0);
  EXPECT_EQ(st.dropped + st.messages, 400);
  const std::vector<int> left = Drain(*s);
  EXPECT_EQ(left, Range(400 - static_cast<int>(st.messages) + 1, 400));
}

// One process per directory; a file that is not the spool's refuses the directory, naming it.
TEST_F(SpoolTest, RefusesADirectoryInUseOrHoldingOtherFiles) {
  auto first = Open();
  std::unique_ptr<Spool> second;
  Error e = Spool::Open(settings_, &second, &warnings_);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("已被另一个进程"), std::string::npos) << e.Text();
  first.reset();

  const struct {
    const char* file;
    const char* content;
    const char* says;
  } cases[] = {
      {"notes.txt", "hello", "不属于缓存的文件 'notes.txt'"},
      {"00000000000000ff.seg", "NOTASPOOLFILE", "不是本驱动写的消息缓存文件"},
      {"acked", "garbage-garbage-garb", "不是本驱动写的或已损坏"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = settings_.dir + "/" + c.file;
    std::ofstream(path) << c.content;
    std::unique_ptr<Spool> s;
    Error err = Spool::Open(settings_, &s, &warnings_);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.says), std::string::npos) << err.Text();
    fs::remove(path);
  }
}

// kill -9 while appending: every append that returned is there after reopening, in order; at
// most the one being written is cut off.
TEST_F(SpoolTest, AProcessKilledWhileAppendingLosesNothingItWasToldWasStored) {
  settings_.sync = SyncMode::kNever;  // what a killed process leaves is in the system's cache
  settings_.segment_bytes = 64 << 10;
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(done[0]);
    std::unique_ptr<Spool> s;
    std::vector<std::string> w;
    if (Spool::Open(settings_, &s, &w)) _exit(2);
    const std::string big(300, 'x');
    for (uint32_t i = 1;; ++i) {
      if (s->Append({"data", "t" + std::to_string(i)}, "payload-" + std::to_string(i) + big)) {
        _exit(3);
      }
      if (write(done[1], &i, sizeof i) != sizeof i) _exit(4);
    }
  }
  close(done[1]);
  uint32_t last = 0, n = 0;
  while (last < 2000 && read(done[0], &n, sizeof n) == sizeof n) last = n;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  while (read(done[0], &n, sizeof n) == sizeof n) last = n;
  close(done[0]);

  auto s = Open();
  std::vector<uint32_t> got;
  std::vector<Message> batch;
  do {
    ASSERT_FALSE(s->ReadNext(100, &batch));
    for (const Message& m : batch) got.push_back(std::stoul(m.payload.substr(8)));
  } while (!batch.empty());
  ASSERT_GE(got.size(), last);
  for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i + 1);
  EXPECT_LE(got.size(), last + 1u);
}

}  // namespace
}  // namespace tcd::mq::spool
