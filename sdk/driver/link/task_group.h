#pragma once
// Threads started one per job whose number is not known in advance (one per manager request).
// Finished threads are joined when the next one starts, so the group does not grow without bound.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tcd::link {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  // `fn` must not throw.
  void Spawn(std::function<void()> fn);
  // Waits for every thread started so far.
  void JoinAll();
  // Threads started and not yet joined.
  size_t Size() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace tcd::link
