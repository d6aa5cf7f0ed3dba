#pragma once
// A blocking region: code that is about to wait (for a lock, a condition, a full socket) marks
// the wait, so that a thread which carries other work (an event loop's thread) can hand that work
// on for the wait and take it back afterwards. Outside such a thread nothing happens. The region
// must not hold a lock that the carried work could take: release it before the region ends.
//
//   lock.unlock();
//   {
//     BlockingRegion region;
//     ... wait ...
//   }

namespace tcd::utils {

// What a thread installs to take part: Begin is called when a region starts and returns what End
// receives when it ends.
class BlockingHooks {
 public:
  virtual ~BlockingHooks() = default;
  virtual void* Begin() = 0;
  virtual void End(void* token) = 0;
};

class BlockingRegion {
 public:
  BlockingRegion() : hooks_(current_) {
    if (hooks_ != nullptr) token_ = hooks_->Begin();
  }
  ~BlockingRegion() {
    if (hooks_ != nullptr) hooks_->End(token_);
  }
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

  // Installs the calling thread's hooks (null: none).
  static void Install(BlockingHooks* hooks) { current_ = hooks; }
  // Whether a region on this thread would do anything.
  static bool Active() { return current_ != nullptr; }

 private:
  static inline thread_local BlockingHooks* current_ = nullptr;
  BlockingHooks* hooks_;
  void* token_ = nullptr;
};

}  // namespace tcd::utils
