#pragma once
// Helpers for the broker tests: a sink that collects handler calls, an observer that records.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/conn/mq/mq.h"

namespace tcd::testing {

struct Delivered {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

class Sink {
 public:
  mq::MQHandler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts,
                  const std::string& payload) {
      std::lock_guard lock(mu_);
      got_.push_back(Delivered{topic, parts, payload});
      cv_.notify_all();
    };
  }
  // Waits (generously) until at least `n` deliveries arrived; returns what arrived.
  std::vector<Delivered> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Delivered> Snapshot() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> got_;
};

// Records the order of the calls it gets.
class RecordingObserver : public mq::MQCallback {
 public:
  Error Connect(mq::MQ&) override {
    Record('C');
    return {};
  }
  Error Lost(mq::MQ&) override {
    Record('L');
    return {};
  }
  bool WaitForLoss() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return events_.find('L') != std::string::npos; });
  }
  std::string Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (generously) until a loss was followed by a connection.
  bool WaitForReconnection() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t lost = events_.find('L');
      return lost != std::string::npos && events_.find('C', lost) != std::string::npos;
    });
  }

 private:
  void Record(char event) {
    std::lock_guard lock(mu_);
    events_ += event;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string events_;
};

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace tcd::testing
