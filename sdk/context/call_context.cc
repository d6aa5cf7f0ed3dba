/*
 * Carries cancellation, an optional deadline, log fields and outgoing metadata along a chain of
 * calls. Cancellation lives in a State block that copies of a context share, while fields and
 * metadata sit in blocks that are replaced, not edited. A parent's State refers weakly to those
 * derived from it; cancelling sets the flag, wakes waiters, runs callbacks and then passes on to
 * them. Deadlines are compared with the clock when someone asks or waits. A context without a
 * State is a root and never ends.
 */
#include "sdk/context/call_context.h"

#include <algorithm>
#include <list>
#include <thread>

namespace tcd {

struct CallContext::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t next_id = 0;

  // The lists are taken out under the lock and used after its release, so a callback may query
  // this same context without deadlocking. The flag makes repeated calls return early, so no
  // callback runs twice.
  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    std::list<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& cb : cbs) cb.second();
    for (auto& w : kids)
      if (auto k = w.lock()) k->Cancel();
  }

  // The caller holds `mu`. Without a deadline this is false.
  bool Expired() const { return deadline && Clock::now() >= *deadline; }
};

namespace {
// What a context without fields or metadata of its own reads. Such contexts hold no pointer to
// them: contexts are made and dropped for every point, from every thread, and counting references
// to one shared block would make all those threads write the same cache line.
const LogFields& EmptyFields() {
  static const LogFields kEmpty;
  return kEmpty;
}
const Metadata& EmptyMetadata() {
  static const Metadata kEmpty;
  return kEmpty;
}
}  // namespace

CallContext::CallContext() = default;

std::pair<CallContext, std::function<void()>> CallContext::WithCancel() const {
  CallContext child = *this;
  auto st = std::make_shared<State>();
  if (state_) {
    std::lock_guard<std::mutex> lk(state_->mu);
    // With its own copy of the deadline the child need not ask the parent later. A child of a
    // cancelled parent starts out cancelled and is not linked, as the parent's Cancel has already
    // taken its list.
    st->deadline = state_->deadline;
    if (state_->cancelled) {
      st->cancelled = true;
    } else {
      // Drop children that are gone so long-lived parents do not grow without bound.
      auto& ch = state_->children;
      ch.erase(std::remove_if(ch.begin(), ch.end(), [](auto& w) { return w.expired(); }), ch.end());
      ch.push_back(st);
    }
  }
  std::weak_ptr<State> weak = st;
  child.state_ = std::move(st);
  return {std::move(child), [weak = std::move(weak)] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

std::pair<CallContext, std::function<void()>> CallContext::WithDeadline(
    Clock::time_point deadline) const {
  std::pair<CallContext, std::function<void()>> made = WithCancel();
  State& st = *made.first.state_;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    // A child can only shorten the deadline: under a parent with 5 s left, asking for 10 s still
    // gives 5 s.
    if (!st.deadline || deadline < *st.deadline) st.deadline = deadline;
  }
  return made;
}

std::pair<CallContext, std::function<void()>> CallContext::WithTimeout(
    Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

CallContext CallContext::WithoutCancel() const {
  // The new context gets no State, so neither the cancellation nor the deadline of the original
  // reaches it.
  CallContext c;
  c.fields_ = fields_;
  c.metadata_ = metadata_;
  return c;
}

bool CallContext::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->cancelled || state_->Expired();
}

Error CallContext::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> lk(state_->mu);
  if (state_->cancelled) return Error::New("context canceled");
  if (state_->Expired()) return Error::New("context deadline exceeded");
  return Error();
}

std::optional<CallContext::Clock::time_point> CallContext::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->deadline;
}

bool CallContext::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  auto wake = until;
  // With a deadline 2 s away and `d` of 5 s, the wait ends after 2 s and the result is false; true
  // means the full time has passed.
  if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
  state_->cv.wait_until(lk, wake, [&] { return state_->cancelled; });
  if (state_->cancelled || state_->Expired()) return false;
  return Clock::now() >= until;
}

void CallContext::Wait() const {
  if (!state_) {
    // A root context is never done.
    std::mutex m;
    std::unique_lock<std::mutex> lk(m);
    std::condition_variable cv;
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  // The loop absorbs spurious wake-ups.
  while (!state_->cancelled) {
    if (state_->deadline) {
      if (state_->cv.wait_until(lk, *state_->deadline) == std::cv_status::timeout &&
          state_->Expired())
        return;
    } else {
      state_->cv.wait(lk);
    }
  }
}

std::shared_ptr<void> CallContext::OnCancel(std::function<void()> fn) const {
  if (!state_) return nullptr;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!state_->cancelled) {
      id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      std::weak_ptr<State> weak = state_;
      // The pointer is null, but its deleter still runs when the last copy of the handle goes, and
      // that unregisters the callback. A callback Cancel has already taken out of the list is no
      // longer affected.
      return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto s = weak.lock()) {
          std::lock_guard<std::mutex> lk(s->mu);
          s->callbacks.remove_if([id](auto& p) { return p.first == id; });
        }
      });
    }
  }
  // Already cancelled, so the callback runs at once in the calling thread, after the lock is
  // released.
  fn();
  return nullptr;
}

const LogFields& CallContext::Fields() const { return fields_ ? *fields_ : EmptyFields(); }

CallContext CallContext::WithFields(std::function<void(LogFields&)> edit) const {
  CallContext c = *this;
  // Edits a private copy, because other contexts may share the current block and read it without a
  // lock.
  auto f = std::make_shared<LogFields>(Fields());
  edit(*f);
  c.fields_ = std::move(f);
  return c;
}

const Metadata& CallContext::OutgoingMetadata() const {
  return metadata_ ? *metadata_ : EmptyMetadata();
}

CallContext CallContext::WithMetadata(std::string key, std::string value) const {
  CallContext c = *this;
  auto m = std::make_shared<Metadata>(OutgoingMetadata());
  // Appended even when the key exists, so the newest value for a key is the last one.
  m->emplace_back(std::move(key), std::move(value));
  c.metadata_ = std::move(m);
  return c;
}

}  // namespace tcd
