#pragma once
// A device's stream through the client under test: the payloads "0", "1", ... published from a
// thread of their own, half a millisecond apart, while the test cuts and restores the broker; and
// the check of what arrived.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/mq.h"

namespace tcd::testing {

class NumberedStream {
 public:
  NumberedStream(mq::MQ& mq, std::string topic, int count)
      : thread_([this, &mq, topic = std::move(topic), count] {
          for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(mq.Publish(CallContext(), {topic}, std::to_string(i)).ok());
            published_ = i + 1;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }) {}
  ~NumberedStream() { Join(); }

  // Waits until `n` publishes have returned.
  void WaitPublished(int n) const {
    while (published_ < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Waits until every publish has returned.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<int> published_{0};
  std::thread thread_;  // last: starts once the counter exists
};

// The numbers in the order of their first arrival (a QoS 1 resend may bring one twice).
inline std::vector<int> FirstArrivals(const std::vector<std::string>& payloads, int count) {
  std::vector<int> first;
  std::vector<bool> seen(count, false);
  for (const std::string& payload : payloads) {
    const int i = std::stoi(payload);
    if (!seen[i]) first.push_back(i);
    seen[i] = true;
  }
  return first;
}

}  // namespace tcd::testing
