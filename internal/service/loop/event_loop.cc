/*
 * Runs epoll watchers, timers and posted tasks on a loop that one thread holds at a time. A runner
 * takes the hold in RunnerMain and repeats RunBatch: ready watchers, due timers, posted tasks,
 * then the batch-end functions. Other threads take the hold through Hold, and a callback that must
 * block gives it up through Detached, which lets another runner go on meanwhile. mu_ guards the
 * hold and the thread counts, post_mu_ the posted queue; timers, watchers and batch-end functions
 * have no lock and rely on the hold.
 */
#include "internal/service/loop/event_loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sdk/utils/format.h"

namespace tcd::loop {

struct TimerEntry {
  std::function<void()> fn;
  bool cancelled = false;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxEvents = 256;

// The loops the calling thread holds, innermost last, and whether it holds each as a runner.
struct Held {
  EventLoop* loop;
  int depth;
  bool runner;
};
thread_local std::vector<Held> t_held;

void PushHeld(EventLoop* loop, bool runner) {
  for (Held& h : t_held) {
    if (h.loop == loop) {
      ++h.depth;
      return;
    }
  }
  t_held.push_back({loop, 1, runner});
}

void PopHeld(EventLoop* loop) {
  for (auto it = t_held.begin(); it != t_held.end(); ++it) {
    if (it->loop == loop) {
      if (--it->depth == 0) t_held.erase(it);
      return;
    }
  }
}

// While the thread has given a loop up for a wait, it does not count as holding it.
Held TakeHeld(EventLoop* loop) {
  for (auto it = t_held.begin(); it != t_held.end(); ++it) {
    if (it->loop == loop) {
      Held held = *it;
      t_held.erase(it);
      return held;
    }
  }
  // Depth 0 marks a loop this thread did not hold; PutHeld then restores nothing.
  return Held{loop, 0, false};
}

void PutHeld(const Held& held) {
  if (held.depth > 0) t_held.push_back(held);
}

Error StartDetached(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // On the heap because the thread may start after this function returns. The thread frees it, or
  // the failure branch below does.
  auto* arg = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        (*fn)();
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return Error::New(Sprintf("pthread_create: %s", std::strerror(rc)));
  }
  return Error();
}

}  // namespace

EventLoop::EventLoop(LoopOptions options, ThreadHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ >= 0 && wakefd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  }
}

EventLoop::~EventLoop() {
  Stop();
  {
    std::unique_lock<std::mutex> lk(mu_);
    // Threads still in a wait end by themselves when it does; they touch the loop then, so the
    // wait here is generous.
    cv_.wait_for(lk, std::chrono::seconds(30), [this] { return threads_ == 0; });
  }
  timers_.clear();
  watchers_.clear();
  unwatched_.clear();
  if (epfd_ >= 0) ::close(epfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
}

Error EventLoop::Start() {
  if (epfd_ < 0 || wakefd_ < 0)
    return Error::New(Sprintf("创建事件循环失败: %s", std::strerror(errno)));
  std::lock_guard<std::mutex> lk(mu_);
  if (threads_ > 0) return Error();
  SpawnLocked();
  if (threads_ == 0) return Error::New("启动事件循环线程失败");
  return Error();
}

void EventLoop::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  Wake();
}

EventLoop* EventLoop::Current() { return t_held.empty() ? nullptr : t_held.back().loop; }

bool EventLoop::HeldByThisThread() const {
  for (const Held& h : t_held) {
    if (h.loop == this) return true;
  }
  return false;
}

// Needs mu_. The thread is counted before it exists, because RunnerMain lowers threads_ on its way
// out; a failed start takes the count back.
void EventLoop::SpawnLocked() {
  if (threads_ >= options_.max_threads || stopping_) return;
  ++threads_;
  if (Error e = StartDetached(options_.stack_bytes, [this] { RunnerMain(); })) {
    --threads_;
  }
}

void EventLoop::RunnerMain() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idle_;
    bool surplus = false;
    // Runners also stand back while wanted_ is above 0, so a thread in AcquirePriority gets the
    // loop first. Of two idle runners, the one that times out sees idle_ at 2 and ends; the other
    // then sees 1 and stays.
    while (!stopping_ && (held_ || wanted_.load() > 0)) {
      if (cv_.wait_for(lk, options_.spare_idle) == std::cv_status::timeout && idle_ > 1) {
        surplus = true;
        break;
      }
    }
    --idle_;
    if (stopping_ || surplus) break;
    held_ = true;
    lk.unlock();
    PushHeld(this, true);
    if (hooks_.acquire) hooks_.acquire();
    RunHeld();
    if (hooks_.release) hooks_.release();
    PopHeld(this);
    lk.lock();
    held_ = false;
    cv_.notify_all();
  }
  --threads_;
  cv_.notify_all();
}

namespace {
std::atomic<EventLoop::BatchScope> g_batch_scope{nullptr};
}  // namespace

void EventLoop::SetBatchScope(BatchScope scope) { g_batch_scope.store(scope); }

void EventLoop::RunHeld() {
  struct Args {
    EventLoop* loop;
    int timeout_ms;
  };
  for (;;) {
    if (YieldWanted()) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return;
    }
    Args args{this, NextTimeoutMs()};
    if (BatchScope scope = g_batch_scope.load()) {
      scope(
          [](void* p) {
            auto* a = static_cast<Args*>(p);
            a->loop->RunBatch(a->timeout_ms);
          },
          &args);
    } else {
      RunBatch(args.timeout_ms);
    }
  }
}

// The time epoll may sleep: 0 with tasks posted, -1 (no limit) without timers, and 3 for a timer
// 2.3 ms away. Cancelled timers at the front are dropped first, so that they cause no wakeup.
int EventLoop::NextTimeoutMs() {
  {
    std::lock_guard<std::mutex> lk(post_mu_);
    if (!posted_.empty()) return 0;
  }
  while (!timers_.empty() && timers_.begin()->second->cancelled) timers_.erase(timers_.begin());
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that a timer is never run a little early and waited for again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within int. A timer further off only costs an extra batch that finds
  // nothing due.
  return static_cast<int>(std::min<int64_t>(ms, 60000));
}

void EventLoop::RunBatch(int timeout_ms) {
  epoll_event events[kMaxEvents];
  const int n = epoll_wait(epfd_, events, kMaxEvents, timeout_ms);
  // Detached raises epoch_ when it gives the loop up, so a changed value means that a callback
  // waited and other threads may have run batches.
  const uint64_t epoch = epoch_.load();
  auto handed_away = [&] { return epoch_.load() != epoch; };
  // A failed epoll_wait gives -1: no watcher runs, but timers and tasks still get their turn.
  for (int i = 0; i < n; ++i) {
    auto* raw = static_cast<IoWatcher*>(events[i].data.ptr);
    if (raw == nullptr) {
      uint64_t count;
      while (::read(wakefd_, &count, sizeof count) > 0) {
      }
      // A Post between the read and this store writes no wakeup, but its task is already queued,
      // so RunPosted or NextTimeoutMs finds it.
      wake_pending_.store(false);
      continue;
    }
    // An earlier callback of this batch may have unwatched this one, so the pointer is only a
    // lookup key until it is found.
    auto it = watchers_.find(raw);
    if (it == watchers_.end() || !raw->watched_) continue;
    std::shared_ptr<IoWatcher> keep = it->second;
    keep->OnIo(events[i].events);
    // After a wait in the callback, the loop went on without this thread: what is left of the
    // batch may be stale (epoll reports what still holds next time).
    if (handed_away()) return;
    if (YieldWanted()) break;
  }
  if (!YieldWanted()) {
    RunDueTimers();
    if (handed_away()) return;
    RunPosted();
    if (handed_away()) return;
  }
  // Swapped out first, so that a function added by one of these waits for the next batch. When the
  // batch returned early after a wait, they stay in batch_end_ for a later one.
  std::vector<std::function<void()>> at_end;
  at_end.swap(batch_end_);
  for (auto& fn : at_end) fn();
  unwatched_.clear();
}

void EventLoop::RunDueTimers() {
  const auto now = Clock::now();
  const uint64_t epoch = epoch_.load();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    TimerHandle t = timers_.begin()->second;
    timers_.erase(timers_.begin());
    if (t->cancelled) continue;
    // Marked and moved out before the call: a Cancel from inside the callback would otherwise
    // destroy the function while it runs.
    t->cancelled = true;
    std::function<void()> fn = std::move(t->fn);
    fn();
    if (epoch_.load() != epoch || YieldWanted()) return;
  }
}

void EventLoop::RunPosted() {
  // One at a time from the shared queue: a task that waits leaves the rest to the loop's next
  // holder. Tasks posted meanwhile wait for the next batch.
  size_t n;
  {
    std::lock_guard<std::mutex> lk(post_mu_);
    n = posted_.size();
  }
  const uint64_t epoch = epoch_.load();
  for (; n > 0; --n) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lk(post_mu_);
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    // Called without post_mu_, because the task may itself call Post.
    task();
    if (epoch_.load() != epoch || YieldWanted()) return;
  }
}

Error EventLoop::Watch(const std::shared_ptr<IoWatcher>& watcher, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher.get();
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
    return Error::New(Sprintf("epoll_ctl: %s", std::strerror(errno)));
  watcher->fd_ = fd;
  watcher->events_ = events;
  watcher->watched_ = true;
  watchers_[watcher.get()] = watcher;
  return Error();
}

void EventLoop::Modify(IoWatcher& watcher, uint32_t events) {
  if (!watcher.watched_ || watcher.events_ == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &watcher;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, watcher.fd_, &ev);
  watcher.events_ = events;
}

void EventLoop::Unwatch(const std::shared_ptr<IoWatcher>& watcher) {
  if (!watcher || !watcher->watched_) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, watcher->fd_, nullptr);
  watcher->watched_ = false;
  auto it = watchers_.find(watcher.get());
  if (it != watchers_.end()) {
    // Kept until the batch ends, since the caller may be inside this watcher's OnIo, and so that
    // no new watcher gets the same address while events of the batch still name it.
    unwatched_.push_back(std::move(it->second));
    watchers_.erase(it);
  }
}

// Needs the hold but no wakeup: the timeout is worked out anew before the next batch.
TimerHandle EventLoop::RunAt(Clock::time_point when, std::function<void()> fn) {
  auto t = std::make_shared<TimerEntry>();
  t->fn = std::move(fn);
  timers_.emplace(when, t);
  return t;
}

TimerHandle EventLoop::RunAfter(Clock::duration after, std::function<void()> fn) {
  return RunAt(Clock::now() + after, std::move(fn));
}

// The entry stays in timers_ until it reaches the front, but its function goes at once, and with
// it whatever it captured.
void EventLoop::Cancel(const TimerHandle& timer) {
  if (!timer) return;
  timer->cancelled = true;
  timer->fn = nullptr;
}

void EventLoop::AtBatchEnd(std::function<void()> fn) { batch_end_.push_back(std::move(fn)); }

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(post_mu_);
    posted_.push_back(std::move(fn));
  }
  Wake();
}

void EventLoop::Wake() {
  if (wake_pending_.exchange(true)) return;
  const uint64_t one = 1;
  ssize_t ignored = ::write(wakefd_, &one, sizeof one);
  (void)ignored;
}

void EventLoop::AcquirePriority() {
  std::unique_lock<std::mutex> lk(mu_);
  // Raised under mu_, where idle runners test it, so that none of them takes the loop ahead of
  // this thread. A count lets several threads queue.
  wanted_.fetch_add(1);
  lk.unlock();
  // The holder may be asleep in epoll: wake it so that it reaches its yield point.
  const uint64_t one = 1;
  ssize_t ignored = ::write(wakefd_, &one, sizeof one);
  (void)ignored;
  lk.lock();
  cv_.wait(lk, [this] { return !held_; });
  held_ = true;
  wanted_.fetch_sub(1);
  ++handoffs_;
}

// `spare` is set when the caller goes off to wait: the new epoch tells its unfinished batch to
// stop, and a runner is started if none is idle, within max_threads.
void EventLoop::Release(bool spare) {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = false;
  if (spare) {
    ++epoch_;
    if (idle_ == 0) SpawnLocked();
  }
  cv_.notify_all();
}

EventLoop::Detached::Detached(EventLoop& loop, bool hooks) : loop_(loop) {
  const Held held = TakeHeld(&loop_);
  held_depth_ = held.depth;
  runner_ = held.runner;
  // Only a runner's own hold is the hooks' to give up; another thread manages what it holds.
  hooks_ = hooks && runner_;
  // The hooks are released while the loop is still held, and the destructor takes the loop back
  // before acquiring them, the same nesting as in RunnerMain.
  if (hooks_ && loop_.hooks_.release) loop_.hooks_.release();
  {
    std::lock_guard<std::mutex> lk(loop_.mu_);
    ++loop_.detached_;
  }
  loop_.Release(true);
}

EventLoop::Detached::~Detached() {
  loop_.AcquirePriority();
  {
    std::lock_guard<std::mutex> lk(loop_.mu_);
    --loop_.detached_;
  }
  PutHeld(Held{&loop_, held_depth_, runner_});
  if (hooks_ && loop_.hooks_.acquire) loop_.hooks_.acquire();
}

EventLoop::Hold::Hold(EventLoop* loop) {
  // A thread that already holds the loop would wait for itself in AcquirePriority. With loop_ left
  // null, the destructor releases nothing and the outer hold stays.
  if (loop == nullptr || loop->HeldByThisThread()) return;
  loop_ = loop;
  loop_->AcquirePriority();
  PushHeld(loop_, false);
}

EventLoop::Hold::~Hold() {
  if (loop_ == nullptr) return;
  PopHeld(loop_);
  loop_->Release(false);
}

LoopStats EventLoop::Stats() {
  std::lock_guard<std::mutex> lk(mu_);
  return LoopStats{threads_, idle_, detached_, handoffs_};
}

}  // namespace tcd::loop
