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

  bool Expired() const { return deadline && Clock::now() >= *deadline; }
};

namespace {
const std::shared_ptr<const LogFields>& EmptyFields() {
  static const auto kEmpty = std::make_shared<const LogFields>();
  return kEmpty;
}
const std::shared_ptr<const Metadata>& EmptyMetadata() {
  static const auto kEmpty = std::make_shared<const Metadata>();
  return kEmpty;
}
}  // namespace

CallContext::CallContext() : fields_(EmptyFields()), metadata_(EmptyMetadata()) {}

std::pair<CallContext, std::function<void()>> CallContext::WithCancel() const {
  CallContext child = *this;
  auto st = std::make_shared<State>();
  if (state_) {
    std::lock_guard<std::mutex> lk(state_->mu);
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
  child.state_ = st;
  std::weak_ptr<State> weak = st;
  return {child, [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

std::pair<CallContext, std::function<void()>> CallContext::WithDeadline(
    Clock::time_point deadline) const {
  auto [child, cancel] = WithCancel();
  {
    std::lock_guard<std::mutex> lk(child.state_->mu);
    if (!child.state_->deadline || deadline < *child.state_->deadline)
      child.state_->deadline = deadline;
  }
  return {child, cancel};
}

std::pair<CallContext, std::function<void()>> CallContext::WithTimeout(
    Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

CallContext CallContext::WithoutCancel() const {
  CallContext c = *this;
  c.state_.reset();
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
      return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto s = weak.lock()) {
          std::lock_guard<std::mutex> lk(s->mu);
          s->callbacks.remove_if([id](auto& p) { return p.first == id; });
        }
      });
    }
  }
  fn();
  return nullptr;
}

const LogFields& CallContext::Fields() const { return *fields_; }

CallContext CallContext::WithFields(std::function<void(LogFields&)> edit) const {
  CallContext c = *this;
  auto f = std::make_shared<LogFields>(*fields_);
  edit(*f);
  c.fields_ = std::move(f);
  return c;
}

const Metadata& CallContext::OutgoingMetadata() const { return *metadata_; }

CallContext CallContext::WithMetadata(std::string key, std::string value) const {
  CallContext c = *this;
  auto m = std::make_shared<Metadata>(*metadata_);
  m->emplace_back(std::move(key), std::move(value));
  c.metadata_ = std::move(m);
  return c;
}

}  // namespace tcd
