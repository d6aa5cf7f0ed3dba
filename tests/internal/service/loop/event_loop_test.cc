// The event loop on its own: timers, posted tasks and sockets run by one holder at a time, and a
// callback that waits hands the loop to a spare without holding up the rest.

#include "internal/service/loop/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tcd::loop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the threads inside the loop's callbacks at once: never more than one.
struct Exclusive {
  // The number of threads between Enter and Leave at this moment. A loop with a single holder
  // keeps it at 0 or 1.
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  // Raises `worst` to the highest count seen. A failed exchange reloads `w`, so the loop ends once
  // another thread has stored a value at least as high. Two overlapping threads give now = 2 and
  // move `worst` from 1 to 2, where it stays after both leave, so checking it at the end of a test
  // is enough.
  void Enter() {
    int now = ++inside;
    int w = worst.load();
    while (now > w && !worst.compare_exchange_weak(w, now)) {
    }
  }
  void Leave() { --inside; }
};

class EventLoopTest : public ::testing::Test {
 protected:
  // The short idle time lets a test see a surplus spare go within seconds, and eight threads leave
  // room for five callbacks waiting at once beside the one that holds the loop.
  EventLoopTest() {
    LoopOptions options;
    options.spare_idle = 200ms;
    options.max_threads = 8;
    loop_ = std::make_unique<EventLoop>(options, ThreadHooks{});
  }
  void SetUp() override { ASSERT_FALSE(loop_->Start()); }

  // Runs `fn` on the loop and waits for it.
  void OnLoop(std::function<void()> fn) {
    // Blocking until `fn` has returned is what makes capturing locals by reference sound here.
    // Calling it from a loop callback would deadlock, since the posted task cannot run while its
    // caller holds the loop.
    std::promise<void> done;
    loop_->Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::unique_ptr<EventLoop> loop_;
};

TEST_F(EventLoopTest, TimersAndPostedTasksRunInOrderAndCancelledTimersDoNot) {
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(std::move(s));
  };
  std::promise<void> done;
  OnLoop([&] {
    EXPECT_TRUE(loop_->HeldByThisThread());
    EXPECT_EQ(EventLoop::Current(), loop_.get());
    // The timers are set out of due order (60, 30, 20), so the expected t20 before t60 shows that
    // the delay decides, not the order of the calls.
    loop_->RunAfter(60ms, [&] { note("t60"); });
    TimerHandle cancelled = loop_->RunAfter(30ms, [&] { note("cancelled"); });
    loop_->RunAfter(20ms, [&] { note("t20"); });
    EventLoop::Cancel(cancelled);
    // Due after every other timer, so once it fires each of them has either run or been left out.
    loop_->RunAfter(100ms, [&] { done.set_value(); });
  });
  for (int i = 0; i < 3; ++i) loop_->Post([&, i] { note("p" + std::to_string(i)); });
  EXPECT_FALSE(loop_->HeldByThisThread());
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"p0", "p1", "p2", "t20", "t60"}));
}

TEST_F(EventLoopTest, AWaitingCallbackHandsTheLoopOnAndTakesItBack) {
  Exclusive ex;
  std::atomic<int> ticks{0};
  std::atomic<bool> waiting{false};
  std::atomic<int> ticks_while_waiting{0};
  // Read and written only in loop callbacks, which is why it needs no lock and why the cancel
  // below goes through OnLoop.
  TimerHandle next;  // on the loop
  std::function<void()> tick = [&] {
    ex.Enter();
    ++ticks;
    if (waiting.load()) ++ticks_while_waiting;
    ex.Leave();
    next = loop_->RunAfter(5ms, tick);
  };
  OnLoop([&] { next = loop_->RunAfter(5ms, tick); });

  std::thread::id before, after;
  std::promise<void> done;
  loop_->Post([&] {
    ex.Enter();
    before = std::this_thread::get_id();
    {
      // Leave comes before the detach because another thread may enter callbacks during the wait.
      // The end of the scope takes the loop back, and only then may Enter follow; otherwise
      // `worst` would reach 2 on a correct loop.
      ex.Leave();
      EventLoop::Detached detached(*loop_);
      EXPECT_FALSE(loop_->HeldByThisThread());
      waiting = true;
      std::this_thread::sleep_for(300ms);
      waiting = false;
    }
    ex.Enter();
    EXPECT_TRUE(loop_->HeldByThisThread());
    after = std::this_thread::get_id();
    ex.Leave();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // The ticking ends before what it touches goes.
  OnLoop([&] { EventLoop::Cancel(next); });
  // The timer went on while the callback waited, and the callback finished on its own thread.
  EXPECT_GE(ticks_while_waiting.load(), 10);
  EXPECT_EQ(before, after);
  EXPECT_EQ(ex.worst.load(), 1);
  EXPECT_GE(loop_->Stats().threads, 2u);
  // The spare that took over is not kept for long once the waits are over.
  const auto until = Clock::now() + 5s;
  while (loop_->Stats().threads > 2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_LE(loop_->Stats().threads, 2u);
}

TEST_F(EventLoopTest, ManyWaitsAtOnceEachHoldUpOnlyThemselves) {
  Exclusive ex;
  constexpr int kWaits = 5;
  std::atomic<int> finished{0};
  std::promise<void> quick;
  const auto start = Clock::now();
  for (int i = 0; i < kWaits; ++i) {
    loop_->Post([&] {
      ex.Enter();
      ex.Leave();
      {
        EventLoop::Detached detached(*loop_);
        std::this_thread::sleep_for(400ms);
      }
      ex.Enter();
      ex.Leave();
      ++finished;
    });
  }
  // Posted behind the five waiting callbacks. If they kept the loop, this would run only after 5 x
  // 400 = 2000 ms; the 350 ms bound is shorter than even one wait.
  loop_->Post([&] { quick.set_value(); });
  ASSERT_EQ(quick.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 350ms);
  const auto until = Clock::now() + 5s;
  while (finished.load() < kWaits && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), kWaits);
  // Five waits in parallel, not one after the other.
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(ex.worst.load(), 1);
}

TEST_F(EventLoopTest, AHoldFromAnotherThreadKeepsTheCallbacksOut) {
  Exclusive ex;
  TimerHandle next;  // on the loop
  // The sleep between Enter and Leave widens the window in which a hold that failed to exclude the
  // callbacks would show up as an overlap.
  std::function<void()> tick = [&] {
    ex.Enter();
    std::this_thread::sleep_for(1ms);
    ex.Leave();
    next = loop_->RunAfter(1ms, tick);
  };
  OnLoop([&] { next = loop_->RunAfter(1ms, tick); });
  std::vector<std::thread> holders;
  for (int t = 0; t < 3; ++t) {
    holders.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Declared before Enter and destroyed after Leave, so the counted section lies wholly
        // inside the hold.
        EventLoop::Hold hold(loop_.get());
        ex.Enter();
        EXPECT_TRUE(loop_->HeldByThisThread());
        {
          // A nested hold of the same loop is a no-op.
          EventLoop::Hold again(loop_.get());
        }
        ex.Leave();
      }
    });
  }
  for (auto& h : holders) h.join();
  OnLoop([&] { EventLoop::Cancel(next); });
  EXPECT_EQ(ex.worst.load(), 1);
}

TEST_F(EventLoopTest, SocketsAreWatchedUntilUnwatched) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  // OnIo runs on the loop while the test thread polls `got`, hence the mutex. The descriptor is
  // borrowed: the test closes it after unwatching.
  struct Reader : IoWatcher {
    int fd;
    std::mutex mu;
    std::string got;
    std::atomic<int> events{0};
    void OnIo(uint32_t) override {
      ++events;
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lk(mu);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  };
  auto reader = std::make_shared<Reader>();
  reader->fd = fds[0];
  OnLoop([&] { ASSERT_FALSE(loop_->Watch(reader, fds[0], EPOLLIN)); });
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    {
      std::lock_guard<std::mutex> lk(reader->mu);
      if (reader->got == "abc") break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard<std::mutex> lk(reader->mu);
    EXPECT_EQ(reader->got, "abc");
  }
  // Unwatching on the loop means no OnIo can be running at the same time, so the count read next
  // is final.
  OnLoop([&] { loop_->Unwatch(reader); });
  const int seen = reader->events.load();
  ASSERT_EQ(write(fds[1], "d", 1), 1);
  std::this_thread::sleep_for(50ms);
  // An empty round trip through the loop after the pause, before the count is compared.
  OnLoop([] {});
  EXPECT_EQ(reader->events.load(), seen);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tcd::loop
