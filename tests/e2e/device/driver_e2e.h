#pragma once
// One whole driver run for a test: the manager service in the test process, the real driver
// binary, and a subscriber on the test broker that collects the points the driver publishes.
// Every run publishes under a project of its own, so runs sharing a broker never see each other.

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/process_fixture.h"
#include "tests/internal/service/fake_device.h"

namespace tcd::testing {

// Collects every message of a topic filter; a message is (topic, payload).
class PointSubscriber {
 public:
  PointSubscriber(const std::string& host, const std::string& port, const std::string& filter)
      : client_("tcp://" + host + ":" + port, "tcd-e2e-sub-" + std::to_string(::getpid()),
                nullptr) {
    client_.set_message_callback([this](mqtt::const_message_ptr msg) {
      std::lock_guard<std::mutex> lk(mu_);
      got_.emplace_back(msg->get_topic(), msg->get_payload_str());
      cv_.notify_all();
    });
    try {
      auto options = mqtt::connect_options_builder()
                         .clean_session(true)
                         .mqtt_version(MQTTVERSION_3_1_1)
                         .finalize();
      client_.connect(options)->wait();
      client_.subscribe(filter, 1)->wait();
      subscribed_ = true;
    } catch (const mqtt::exception& e) {
      error_ = e.what();
    }
  }
  ~PointSubscriber() {
    try {
      client_.disable_callbacks();
      if (client_.is_connected()) client_.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }

  bool subscribed() const { return subscribed_; }
  const std::string& error() const { return error_; }

  // The first point on `topic` for which `pred` holds, waiting for it; null after the time-out.
  template <class Pred>
  nlohmann::json WaitForPoint(const std::string& topic, Pred pred,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(mu_);
    nlohmann::json found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& [t, payload] : got_) {
        if (t != topic) continue;
        nlohmann::json point = nlohmann::json::parse(payload, nullptr, false);
        if (!point.is_discarded() && pred(point)) {
          found = std::move(point);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Every point received on `topic` so far.
  std::vector<nlohmann::json> PointsOn(const std::string& topic) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [t, payload] : got_) {
      if (t == topic) out.push_back(nlohmann::json::parse(payload, nullptr, false));
    }
    return out;
  }

  std::string Dump() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string all;
    for (const auto& [t, payload] : got_) all += t + " " + payload + "\n";
    return all;
  }

 private:
  mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
  bool subscribed_ = false;
  std::string error_;
};

class DeviceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = E2eEnvironment::FromEnv();
    if (!env_.missing.empty()) GTEST_SKIP() << "needs " << env_.missing;
    project_ = "e2edev" + std::to_string(::getpid()) +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void TearDown() override {
    if (driver_ && driver_->Running()) {
      driver_->Signal(SIGTERM);
      driver_->Wait();
    }
    if (HasFailure()) {
      if (driver_) std::cerr << "--- driver output\n" << driver_->Stdout() << driver_->Stderr();
      if (manager_) std::cerr << "--- manager\n" << manager_->Dump();
      if (points_) std::cerr << "--- points\n" << points_->Dump();
    }
    driver_.reset();
    if (manager_) manager_->Stop();
  }

  // Starts the manager with `instance`, the subscriber and the driver, and waits until the
  // driver accepted the configuration.
  void StartDriver(const nlohmann::json& instance) {
    manager_ = std::make_unique<ManagerHost>(instance.dump());
    ASSERT_TRUE(manager_->Start());
    points_ = std::make_unique<PointSubscriber>(env_.mqtt_host, env_.mqtt_port,
                                                "data/" + project_ + "/#");
    ASSERT_TRUE(points_->subscribed()) << points_->error();
    WriteDriverSettings(dir_.path(), manager_->port(), env_, extra_settings_);
    driver_ = std::make_unique<DriverProcess>(
        dir_.path(), std::vector<std::string>{"--project", project_}, driver_env_);
    ASSERT_TRUE(driver_->started());
    ASSERT_TRUE(manager_->WaitFor("answer start start-1 {\"code\":200,"));
  }

  std::string Topic(const std::string& table, const std::string& device) const {
    return "data/" + project_ + "/" + table + "/" + device;
  }

  // The number of lines of the driver's standard output that contain `text`.
  int OutputLines(const std::string& text) const {
    std::string out = driver_->Stdout();
    int n = 0;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      n += out.substr(at, end - at).find(text) != std::string::npos;
    }
    return n;
  }

  E2eEnvironment env_;
  // Appended to the driver's settings file.
  std::string extra_settings_;
  // Set in the driver's environment (settings named in upper case, e.g. "DRIVER.KEEPUNCHANGED").
  std::map<std::string, std::string> driver_env_;
  std::string project_;
  TempDir dir_{"tcd-e2e-dev"};
  std::unique_ptr<ManagerHost> manager_;
  std::unique_ptr<PointSubscriber> points_;
  std::unique_ptr<DriverProcess> driver_;
};

// How often `text` occurs in what the device received.
inline int Occurrences(const std::string& received, const std::string& text) {
  int n = 0;
  for (size_t at = received.find(text); at != std::string::npos; at = received.find(text, at + 1))
    ++n;
  return n;
}

// Waits until the device has received `text` at least `times` times.
inline bool ReceivedTimes(FakeDevice& device, const std::string& text, int times = 1,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return device.WaitFor(
      [&](const std::string& received, int) { return Occurrences(received, text) >= times; },
      limit);
}

}  // namespace tcd::testing
