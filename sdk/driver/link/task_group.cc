/*
 * Runs each job on its own thread; the flag a thread sets after its job tells a later Spawn that
 * joining it will hardly wait, and joins happen outside the lock so running jobs can use the
 * group.
 */
#include "sdk/driver/link/task_group.h"

#include <vector>

namespace tcd::link {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::vector<std::thread> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.join();
}

void TaskGroup::JoinAll() {
  // A job may spawn another while these are joined, so this repeats until the list is found empty.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

}  // namespace tcd::link
