// Faults of devices and their networks, met through the real driver and real sockets: servers that
// close every connection at once, devices that stop reading, peers that vanish without a word,
// tables with impossible settings, and commands racing a new Start.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/tcp_client_driver.h"
#include "logger/logger.h"
#include "sdk/driver/entity/command.h"
#include "sdk/utils/json/json_reader.h"
#include "tests/internal/service/captured_log.h"
#include "tests/internal/service/fake_app.h"
#include "tests/internal/service/fake_device.h"
#include "tests/internal/service/line_split.h"
#include "tests/internal/service/stop_driver.h"

namespace tcd {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::CapturedLog;
using testing::FakeApp;

// A loopback server that treats each accepted connection as its mode says.
class FaultyServer {
 public:
  enum Mode {
    kCloseAtOnce,   // accepts and closes
    kSendAndClose,  // sends one byte and closes
    kNeverRead,     // accepts and keeps the connection without reading
    kVanish,        // accepts, then forgets the connection without telling the peer
    kStream,        // sends without end
  };

  explicit FaultyServer(Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (mode == kNeverRead) {
      // A small receive window, so that the peer's writes stall early.
      int small = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FaultyServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : streams_) t.join();
    close(fd_);
    for (int fd : held_) close(fd);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // For kVanish: false when the system refused to drop a connection silently.
  bool vanished() const { return !repair_refused_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      switch (mode_) {
        case kCloseAtOnce:
          close(fd);
          break;
        case kSendAndClose:
          (void)!write(fd, "x", 1);
          close(fd);
          break;
        case kNeverRead:
          held_.push_back(fd);
          break;
        case kStream:
          held_.push_back(fd);
          streams_.emplace_back([this, fd] {
            const std::string frame(64, 's');
            while (!stop_ && send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) > 0) {
              std::this_thread::sleep_for(milliseconds(1));
            }
          });
          break;
        case kVanish: {
          // In repair mode a socket is closed without a FIN or a reset: to the peer the host
          // is gone, as after a power loss.
          int on = 1;
          if (setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
            repair_refused_ = true;
            held_.push_back(fd);
          } else {
            close(fd);
          }
          break;
        }
      }
    }
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> repair_refused_{false};
  std::vector<int> held_;
  std::vector<std::thread> streams_;
  std::thread thread_;
};

constexpr const char* kNoop = "function handler() {}";
constexpr const char* kWaitSplit = "function handler() { return {}; }";
// A command of one mebibyte.
constexpr const char* kBigCommand = "function handler() { return Buffer.alloc(1 << 20, 65); }";

json Table(const std::string& id, const std::string& address, json settings = json::object()) {
  json s = {{"address", address},         {"reconnectInterval", 1},     {"parseHandler", kNoop},
            {"splitHandler", kWaitSplit}, {"connectionHandler", kNoop}, {"commandHandler", kNoop}};
  s.update(settings);
  return {{"id", id},
          {"device", {{"tags", {{{"id", "t"}}}}, {"settings", s}}},
          {"devices", {{{"id", "D1"}, {"device", {{"settings", {{"customID", "M1"}}}}}}}}};
}

entity::Command MakeCommand(const std::string& table, const std::string& serial) {
  entity::Command c;
  c.table = table;
  c.id = "D1";
  c.serial_no = serial;
  c.command = json{{"id", "go"}, {"ops", {{{"value", "1"}}}}}.dump();
  return c;
}

template <class Pred>
bool WaitUntil(Pred pred, milliseconds limit) {
  const auto until = steady_clock::now() + limit;
  while (steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return pred();
}

class DeviceFaultTest : public ::testing::Test {
 protected:
  Config settings_;
  FakeApp app_;
  std::unique_ptr<TcpClientDriver> driver_;
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();

  void SetUp() override {
    logger::LogSettings s;
    s.format = "text";
    logger::InitLogger(s, log_);
  }
  void TearDown() override {
    if (driver_) {
      testing::StopDriverAndWait(*driver_, app_);
    }
    logger::InitLogger(logger::LogSettings{}, logger::StderrWriter());
  }

  void Start(std::vector<json> tables) {
    if (!driver_) driver_ = std::make_unique<TcpClientDriver>(&settings_, nullptr);
    json instance = {{"id", "i"}, {"tables", tables}};
    Error err = driver_->Start(CallContext(), app_, instance.dump());
    ASSERT_FALSE(err) << err.Text();
  }
};

TEST_F(DeviceFaultTest,
       AServerThatClosesAtOnceIsRedialledWithABackOffAndDataKeepsTheRedialImmediate) {
  settings_.tcp.reconnect_max_interval = seconds(2);
  FaultyServer closing(FaultyServer::kCloseAtOnce);
  FaultyServer talking(FaultyServer::kSendAndClose);
  Start({Table("t1", closing.address()), Table("t2", talking.address())});
  std::this_thread::sleep_for(milliseconds(4500));
  // Waits of 1 s, then 2 s (the cap): dials at about 0, 1, 3 and 5 s.
  EXPECT_GE(closing.accepted(), 2);
  EXPECT_LE(closing.accepted(), 4);
  EXPECT_TRUE(log_->Contains("连接建立后立即被关闭(连续 2 次), 2s 后重新连接"));
  // A connection that brought data is followed by an immediate redial, as ever.
  EXPECT_GT(talking.accepted(), 20);
}

// A device that sends a byte and closes is redialled at once, again and again; a connection
// handler that throws would write the same error line on every one of those connections.
TEST_F(DeviceFaultTest, TheSameErrorLineOfAConnectionIsWrittenOnceAMinute) {
  FaultyServer talking(FaultyServer::kSendAndClose);
  Start({Table("t1", talking.address(),
               {{"connectionHandler", "function handler() { throw new Error('no state'); }"}})});
  ASSERT_TRUE(WaitUntil([&] { return talking.accepted() > 50; }, seconds(10)));
  const std::string line = "新状态=true. 执行状态脚本失败";
  EXPECT_EQ(log_->Count(line), 1);
  EXPECT_EQ(log_->Count("新状态=false. 执行状态脚本失败"), 1);
}

// A device whose first bytes the split handler fails on, connection after connection, is
// redialled with the back-off, and the failure is written once a minute.
TEST_F(DeviceFaultTest, ASplitHandlerFailingOnEveryConnectionGetsTheBackOffAndOneLine) {
  settings_.tcp.reconnect_max_interval = seconds(2);
  FaultyServer talking(FaultyServer::kSendAndClose);
  Start({Table("t1", talking.address(),
               {{"splitHandler", "function handler() { throw new Error('bad frame'); }"}})});
  std::this_thread::sleep_for(milliseconds(4500));
  // Waits of 1 s, then 2 s (the cap): dials at about 0, 1, 3 and 5 s.
  EXPECT_GE(talking.accepted(), 2);
  EXPECT_LE(talking.accepted(), 4);
  EXPECT_TRUE(log_->Contains("拆包脚本处理连接的数据失败(连续 2 次), 2s 后重新连接"));
  EXPECT_EQ(log_->Count("执行数据拆分包脚本失败"), 1);
}

// What a device sent shows in a line with its first 256 bytes and its size; the same parse
// failure of every packet is written once a minute.
TEST_F(DeviceFaultTest, ALineShowsAtMost256BytesOfAPacketAndRepeatsAreLeftOut) {
  FaultyServer streaming(FaultyServer::kStream);
  Start({Table("t1", streaming.address(),
               {{"splitHandler",
                 "function handler(c, d) { return d.length < 300 ? null : "
                 "{package: {start: 0, length: 300, next: 300}}; }"},
                {"parseHandler", "function handler() { throw new Error('no parse'); }"}})});
  ASSERT_TRUE(WaitUntil([&] { return log_->Contains("执行数据处理脚本失败"); }, seconds(5)));
  std::string shown = "[115";
  for (int i = 1; i < 256; ++i) shown += " 115";
  EXPECT_TRUE(log_->Contains(shown + "] …(300 bytes)"));
  EXPECT_FALSE(log_->Contains(shown + " 115"));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(log_->Count("执行数据处理脚本失败"), 1);
}

// A parse result as deep as the JSON reader takes is read on the loop's own stack; one level more
// is refused with the reader's reason, and the connection goes on.
TEST_F(DeviceFaultTest, AParseResultAtTheDepthLimitIsReadAndOneLevelMoreIsRefused) {
  testing::FakeDevice device;
  // The result's own array, the record and its values take three levels.
  const char* parse =
      "function handler(c, d) { var n = parseInt(d.toString()); var v = 1; "
      "for (var i = 0; i < n; i++) v = [v]; "
      "return [{id: 'M1', time: 1700000000000, values: {t: v}}]; }";
  Start({Table("t1", device.address(),
               {{"splitHandler", testing::kLineSplit}, {"parseHandler", parse}})});
  ASSERT_TRUE(WaitUntil([&] { return device.accepted() == 1; }, seconds(5)));
  device.Send(std::to_string(kMaxJsonDepth - 3) + "\n");
  device.Send(std::to_string(kMaxJsonDepth - 2) + "\n");
  // The parse line and the packet line of the one refused packet (written one after the other).
  ASSERT_TRUE(WaitUntil([&] { return log_->Count("exceeded max depth") >= 2; }, seconds(5)));
  EXPECT_EQ(log_->Count("exceeded max depth"), 2);
  EXPECT_TRUE(log_->Contains("数据处理脚本返回值不是个有效的对象"));
  // The connection goes on.
  device.Send("1\n");
  EXPECT_TRUE(app_.WaitFor([&] { return !app_.points.empty(); }, seconds(5)));
  EXPECT_EQ(device.accepted(), 1);
}

// Stopping ends the calls of the handlers and the reception of every connection: that is no
// failure of a script, of the data or of the device, and no error line says it is.
TEST_F(DeviceFaultTest, StoppingWhileDataFlowsWritesNoErrorLines) {
  FaultyServer streaming(FaultyServer::kStream);
  const char* slow =
      "function handler(c, d) { var t = Date.now(); while (Date.now() - t < 5) {} "
      "return {drop: d.length}; }";
  Start({Table("t1", streaming.address(), {{"splitHandler", slow}})});
  ASSERT_TRUE(WaitUntil([&] { return log_->Contains("开始接收数据"); }, seconds(5)));
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_FALSE(driver_->Stop(CallContext(), app_));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(log_->Contains("ERROR")) << "an error line at Stop";
}

TEST_F(DeviceFaultTest, ACommandToADeviceThatStopsReadingFailsAtTheWriteDeadlineAndIsRedialled) {
  settings_.tcp.write_timeout = milliseconds(500);
  FaultyServer stalled(FaultyServer::kNeverRead);
  Start({Table("t1", stalled.address(), {{"commandHandler", kBigCommand}})});
  ASSERT_TRUE(WaitUntil([&] { return stalled.accepted() == 1; }, seconds(5)));
  ASSERT_TRUE(
      WaitUntil([&] { return driver_->models()["t1"]->clients().begin()->second->state() == 2; },
                seconds(5)));
  // Commands pile up in the socket buffers until one of them stalls.
  Error err;
  steady_clock::duration took{};  // of the last Run, the one that stalled
  for (int i = 0; i < 20 && !err; ++i) {
    const auto t0 = steady_clock::now();
    err = driver_->Run(CallContext(), app_, MakeCommand("t1", "s" + std::to_string(i)), nullptr);
    took = steady_clock::now() - t0;
  }
  EXPECT_EQ(err.Text().rfind("指令发送失败, ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("i/o timeout"), std::string::npos) << err.Text();
  // It ended at the write deadline plus its own work (a mebibyte to make and log), not later.
  EXPECT_LT(took, seconds(4));
  // The stalled connection is given up and dialled again.
  EXPECT_TRUE(WaitUntil([&] { return stalled.accepted() == 2; }, seconds(5)));
}

TEST_F(DeviceFaultTest, StopDoesNotWaitForAWriteThatCannotFinish) {
  settings_.tcp.write_timeout = seconds(60);
  FaultyServer stalled(FaultyServer::kNeverRead);
  Start({Table("t1", stalled.address(), {{"commandHandler", kBigCommand}})});
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto models = driver_->models();
        return !models["t1"]->clients().empty() &&
               models["t1"]->clients().begin()->second->state() == 2;
      },
      seconds(5)));
  std::atomic<bool> failed{false};
  std::thread runs([&] {
    for (int i = 0; i < 50 && !failed; ++i)
      failed = static_cast<bool>(
          driver_->Run(CallContext(), app_, MakeCommand("t1", "s" + std::to_string(i)), nullptr));
  });
  std::this_thread::sleep_for(milliseconds(1500));  // the writes are stalled by now
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(driver_->Stop(CallContext(), app_));
  EXPECT_LT(steady_clock::now() - t0, seconds(3));
  runs.join();
  EXPECT_TRUE(failed);
  EXPECT_LT(steady_clock::now() - t0, seconds(4));
}

TEST_F(DeviceFaultTest, APeerThatVanishesIsFoundByKeepAliveAndRedialled) {
  settings_.tcp.keep_alive_idle = seconds(1);
  settings_.tcp.keep_alive_interval = seconds(1);
  settings_.tcp.keep_alive_count = 1;
  FaultyServer vanishing(FaultyServer::kVanish);
  Start({Table("t1", vanishing.address())});
  ASSERT_TRUE(WaitUntil([&] { return vanishing.accepted() >= 1; }, seconds(5)));
  std::this_thread::sleep_for(milliseconds(100));
  if (!vanishing.vanished()) GTEST_SKIP() << "dropping a connection silently needs CAP_NET_ADMIN";
  // Without keep-alive nothing would ever be sent on the receive-only connection.
  EXPECT_TRUE(WaitUntil([&] { return vanishing.accepted() >= 2; }, seconds(8)));
}

TEST_F(DeviceFaultTest, ATableWithAnImpossibleBufferOrIntervalIsRefusedAndTheOthersRun) {
  FaultyServer server(FaultyServer::kNeverRead);
  Start({Table("huge", server.address(), {{"bufferSize", 100000000000}}),
         Table("wraps", server.address(), {{"reconnectInterval", int64_t{18446744073}}}),
         Table("t1", server.address(), {{"bufferSize", 1 << 20}})});
  EXPECT_TRUE(log_->Contains("缓冲区大小 bufferSize=100000000000 超出上限 67108864 字节"));
  EXPECT_TRUE(log_->Contains("重连间隔 reconnectInterval=18446744073 超出上限 86400 秒"));
  auto models = driver_->models();
  EXPECT_EQ(models.count("huge"), 0u);
  EXPECT_EQ(models.count("wraps"), 0u);
  ASSERT_EQ(models.count("t1"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return server.accepted() == 1; }, seconds(5)));
}

// Runs while Starts replace the table under them: each Run ends with an answer, and nothing it
// uses is freed under it.
TEST_F(DeviceFaultTest, RunsRacingStartsEndCleanly) {
  FaultyServer server(FaultyServer::kNeverRead);
  const json tables = {
      Table("t1", server.address(),
            {{"commandHandler", "function handler() { return Buffer.from([1]); }"}})};
  Start(tables);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> runners;
  for (int r = 0; r < 2; ++r) {
    runners.emplace_back([&, r] {
      for (int i = 0; !done; ++i) {
        Error err =
            driver_->Run(CallContext(), app_,
                         MakeCommand("t1", std::to_string(r) + "-" + std::to_string(i)), nullptr);
        if (err) {
          const std::string& t = err.Text();
          EXPECT_TRUE(t == "连接未建立或已断开" || t.rfind("未找到设备关联的连接", 0) == 0 ||
                      t.rfind("指令发送失败", 0) == 0 ||
                      t == "执行指令脚本失败, 脚本运行环境已关闭, 脚本已被中止")
              << t;
        }
        ++answered;
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    Start(tables);
    std::this_thread::sleep_for(milliseconds(30));
  }
  done = true;
  for (auto& t : runners) t.join();
  EXPECT_GT(answered.load(), 10);
}

}  // namespace
}  // namespace tcd
