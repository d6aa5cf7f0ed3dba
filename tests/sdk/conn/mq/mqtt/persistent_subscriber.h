#pragma once
// A Paho subscriber on a broker of the test's own, independent of the client under test.

#include <mqtt/async_client.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tcd::testing {

// A subscriber with a session the broker keeps while it is away (clean session off, fixed client
// id, QoS 1 subscription): whatever reaches the broker for it is delivered, whenever it is back.
class PersistentSubscriber {
 public:
  PersistentSubscriber(int port, const std::string& topic)
      : client_("tcp://127.0.0.1:" + std::to_string(port),
                "tcdsub" + std::to_string(getpid()) + topic, nullptr) {
    client_.set_message_callback([this](::mqtt::const_message_ptr msg) {
      std::lock_guard lock(mu_);
      got_.push_back(msg->get_payload_str());
      cv_.notify_all();
    });
    auto options = ::mqtt::connect_options_builder()
                       .clean_session(false)
                       .automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(1))
                       .mqtt_version(MQTTVERSION_3_1_1)
                       .finalize();
    client_.connect(options)->wait();
    client_.subscribe(topic, 1)->wait();
  }
  ~PersistentSubscriber() {
    try {
      client_.disable_callbacks();
      if (client_.is_connected()) client_.disconnect()->wait();
    } catch (const std::exception&) {
    }
  }
  // Waits (generously) until `last` arrived; returns everything received.
  std::vector<std::string> WaitUntil(const std::string& last) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60),
                 [&] { return !got_.empty() && got_.back() == last; });
    return got_;
  }

 private:
  ::mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

}  // namespace tcd::testing
