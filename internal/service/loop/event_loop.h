#pragma once
// An event loop: an epoll set, timers and a queue of tasks posted by other threads, run by one
// thread at a time. The loop knows nothing of what it serves; the script engine attaches its
// isolate through ThreadHooks, so that whichever thread holds the loop holds the isolate too.
//
// Holding the loop. Exactly one thread holds a loop at a time; only the holder touches what is
// registered with it (watchers, timers) and runs its callbacks. Normally the holder is a runner
// thread that keeps the loop across whole batches of ready events. A callback that must wait
// (a sleep, a lock, a remote call, a full socket) gives the loop up for the wait (Detach):
// another thread of the loop, a spare, takes it over and goes on with the other events, and the
// waiting thread takes the loop back when its wait ends (Attach); the holder hands it over at its
// next yield point, between two events. A thread that is not one of the loop's (a request
// thread, a test) takes the loop the same way (Hold) for a short piece of work.
//
// Spares: a loop starts with one runner thread. A Detach wakes an idle spare or starts one, up to
// `max_threads` threads per loop (counting the waiting ones); a spare idle for `spare_idle`
// ends, except the last one. While every thread of the loop waits, the loop's events wait too.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/utils/errors.h"

namespace tcd::loop {

class EventLoop;

// What a file descriptor's readiness is reported to. Owned by the caller through a shared_ptr;
// the loop keeps it alive while an event for it may still be delivered.
class IoWatcher {
 public:
  virtual ~IoWatcher() = default;
  // Called on the loop with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, ...).
  virtual void OnIo(uint32_t events) = 0;

 private:
  friend class EventLoop;
  int fd_ = -1;
  uint32_t events_ = 0;
  bool watched_ = false;
};

// A timer of a loop; cancelled by Cancel or by dropping the last handle before it fires.
struct TimerEntry;
using TimerHandle = std::shared_ptr<TimerEntry>;

struct ThreadHooks {
  // Called on a runner thread right after it took the loop, and right before it gives it up
  // between events. Not called around Detach/Attach or Hold: those threads manage what they hold.
  std::function<void()> acquire;
  std::function<void()> release;
};

struct LoopOptions {
  std::string name = "loop";
  // Threads of the loop at most, the runner and the spares together (waiting ones included).
  size_t max_threads = 64;
  // How long an idle spare lives before it ends (the last spare stays).
  std::chrono::milliseconds spare_idle{10000};
  // Stack of the loop's threads (scripts run on them).
  size_t stack_bytes = size_t{1} << 20;
};

struct LoopStats {
  size_t threads = 0;
  size_t idle = 0;
  size_t detached = 0;
  uint64_t handoffs = 0;
};

class EventLoop {
 public:
  EventLoop(LoopOptions options, ThreadHooks hooks);
  // Stops the loop and waits for its threads (a thread that is still in a wait is waited for
  // up to a few seconds, then left to end by itself).
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the runner thread.
  [[nodiscard]] Error Start();
  // Stops running callbacks; threads in a wait end when their wait does.
  void Stop();

  // The loop the calling thread holds, or null.
  static EventLoop* Current();
  bool HeldByThisThread() const;

  // --- on the loop (by the thread that holds it) ---
  [[nodiscard]] Error Watch(const std::shared_ptr<IoWatcher>& watcher, int fd, uint32_t events);
  // Changes the events watched; zero keeps the descriptor registered without events.
  void Modify(IoWatcher& watcher, uint32_t events);
  // Stops watching; an event for it that is already on its way is not delivered. Call before
  // the descriptor is closed.
  void Unwatch(const std::shared_ptr<IoWatcher>& watcher);
  TimerHandle RunAt(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  TimerHandle RunAfter(std::chrono::steady_clock::duration after, std::function<void()> fn);
  static void Cancel(const TimerHandle& timer);
  // Called once at the end of the current batch of events (after the callbacks of one wake-up).
  void AtBatchEnd(std::function<void()> fn);

  // --- from any thread ---
  // Runs `fn` on the loop, in the order posted. Posted tasks run as long as the loop runs; after
  // Stop they are dropped.
  void Post(std::function<void()> fn);

  // Gives up the loop for a wait; stack only, on the thread that holds the loop. The loop goes on
  // with another thread meanwhile; the destructor takes the loop back (before the holder's next
  // event). With `hooks`, the thread's own hooks release and acquire around the wait (a runner
  // thread that waits outside a script).
  class Detached {
   public:
    explicit Detached(EventLoop& loop, bool hooks = false);
    ~Detached();
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

   private:
    EventLoop& loop_;
    bool hooks_ = false;
    bool runner_ = false;
    int held_depth_ = 0;
  };

  // Takes the loop for a piece of work from any thread; nothing happens if the thread holds the
  // loop already, or for a null loop. The loop's callbacks do not run meanwhile. Stack only.
  class Hold {
   public:
    explicit Hold(EventLoop* loop);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    EventLoop* loop_ = nullptr;
  };

  // Wraps every batch of events of every loop; set once, before the loops run. The publishing
  // layer opens its per-thread batch there, so that what one batch publishes leaves together.
  using BatchScope = void (*)(void (*run)(void*), void* arg);
  static void SetBatchScope(BatchScope scope);

  LoopStats Stats();
  const std::string& name() const { return options_.name; }

 private:
  struct Posted;
  void RunnerMain();
  // Runs batches while this thread holds the loop, until a yield is asked for or the loop stops.
  void RunHeld();
  // One wake-up: waits for events (up to the next timer), runs them, the due timers and the
  // posted tasks. Returns early when the loop was handed away meanwhile.
  void RunBatch(int timeout_ms);
  bool YieldWanted() const { return wanted_.load(std::memory_order_acquire) > 0; }
  // Takes the loop with priority over the runners (returning waits, Hold).
  void AcquirePriority();
  // Gives the loop up: `spare` makes sure another thread runs it meanwhile.
  void Release(bool spare);
  void Wake();
  void SpawnLocked();
  int NextTimeoutMs();
  void RunDueTimers();
  void RunPosted();

  LoopOptions options_;
  ThreadHooks hooks_;
  int epfd_ = -1;
  int wakefd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool stopping_ = false;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t detached_ = 0;
  uint64_t handoffs_ = 0;
  // Threads that wait to take the loop with priority.
  std::atomic<int> wanted_{0};
  // Bumped whenever the loop leaves its holder in the middle of a batch: the batch's remaining
  // events are stale then and are skipped (epoll reports them again).
  std::atomic<uint64_t> epoch_{0};
  std::atomic<bool> wake_pending_{false};

  // On the loop.
  std::multimap<std::chrono::steady_clock::time_point, TimerHandle> timers_;
  std::vector<std::shared_ptr<IoWatcher>> unwatched_;
  std::vector<std::function<void()>> batch_end_;
  std::unordered_map<IoWatcher*, std::shared_ptr<IoWatcher>> watchers_;

  std::mutex post_mu_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace tcd::loop
