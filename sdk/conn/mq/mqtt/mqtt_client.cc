#include "sdk/conn/mq/mqtt/mqtt_client.h"

#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "logger/logger.h"
#include "sdk/conn/mq/topic.h"
#include "sdk/utils/format.h"

namespace tcd {
namespace {

constexpr std::chrono::seconds kDefaultKeepAlive{60};
constexpr std::chrono::seconds kDefaultConnectTimeout{20};
constexpr std::chrono::milliseconds kDisconnectGrace{250};

Error FromException(const std::exception& e) { return Error::New(e.what()); }

class MqttClient final : public MQ {
 public:
  MqttClient() = default;
  ~MqttClient() override { Close(); }

  Error Start(const MqttSettings& settings) {
    try {
      client_ = std::make_unique<mqtt::async_client>(
          Sprintf("tcp://%s:%d", settings.host, settings.port), "", nullptr);
      auto keep_alive =
          settings.keep_alive > 0 ? std::chrono::seconds(settings.keep_alive) : kDefaultKeepAlive;
      auto connect_timeout = settings.connect_timeout > 0
                                 ? std::chrono::seconds(settings.connect_timeout)
                                 : kDefaultConnectTimeout;
      auto builder = mqtt::connect_options_builder()
                         .clean_session(true)
                         .automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10))
                         .keep_alive_interval(keep_alive)
                         .connect_timeout(connect_timeout)
                         .mqtt_version(MQTTVERSION_3_1_1);
      if (!settings.username.empty()) builder.user_name(settings.username);
      if (!settings.password.empty()) builder.password(settings.password);
      options_ = builder.finalize();

      events_thread_ = std::jthread([this](std::stop_token stop) { RunEvents(stop); });
      client_->set_connected_handler([this](const std::string&) { Post(Event{true, ""}); });
      client_->set_connection_lost_handler([this](const std::string& cause) {
        Post(Event{false, cause});
      });
      client_->set_message_callback([this](mqtt::const_message_ptr msg) { Deliver(msg); });
      client_->connect(options_)->wait();
    } catch (const std::exception& e) {
      return FromException(e);
    }
    return {};
  }

  void Close() {
    std::call_once(closed_, [this] {
      if (client_) {
        try {
          client_->disable_callbacks();
          if (client_->is_connected()) client_->disconnect(kDisconnectGrace)->wait();
        } catch (const std::exception& e) {
          logger::Errorf("%s", e.what());
        }
      }
      if (events_thread_.joinable()) {
        events_thread_.request_stop();
        events_cv_.notify_all();
        events_thread_.join();
      }
    });
  }

  void Callback(std::shared_ptr<MQCallback> observer) override {
    std::unique_lock lock(observers_mu_);
    observers_.push_back(std::move(observer));
  }

  Error Consume(const CallContext&, const std::vector<std::string>& topic_params, int split_n,
                MQHandler handler) override {
    std::string topic = JoinTopic(topic_params, "/");
    {
      // Routed before the subscription is acknowledged: retained messages follow the ack at once.
      std::lock_guard lock(routes_mu_);
      routes_.push_back(Route{topic, split_n, std::move(handler)});
    }
    try {
      client_->subscribe(topic, 0)->wait();
    } catch (const std::exception& e) {
      RemoveRoute(topic);
      return FromException(e);
    }
    return {};
  }

  Error Publish(const CallContext&, const std::vector<std::string>& topic_params,
                const std::string& payload) override {
    try {
      client_->publish(JoinTopic(topic_params, "/"), payload.data(), payload.size(), 0, false)
          ->wait();
    } catch (const std::exception& e) {
      return FromException(e);
    }
    return {};
  }

  Error UnSubscription(const CallContext&, const std::vector<std::string>& topic_params) override {
    std::string topic = JoinTopic(topic_params, "/");
    try {
      client_->unsubscribe(topic)->wait();
    } catch (const std::exception& e) {
      return FromException(e);
    }
    RemoveRoute(topic);
    return {};
  }

 private:
  struct Event {
    bool connected;
    std::string cause;
  };
  struct Route {
    std::string filter;
    int split_n;
    MQHandler handler;
  };

  void RemoveRoute(const std::string& filter) {
    std::lock_guard lock(routes_mu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  }

  // Runs on the library's thread: blocking there (an observer that subscribes and waits) would
  // stall the session, so connection events are handed to a thread of our own.
  void Post(Event event) {
    {
      std::lock_guard lock(events_mu_);
      events_.push_back(std::move(event));
    }
    events_cv_.notify_one();
  }

  void RunEvents(std::stop_token stop) {
    while (true) {
      Event event;
      {
        std::unique_lock lock(events_mu_);
        events_cv_.wait(lock, stop, [this] { return !events_.empty(); });
        if (stop.stop_requested()) return;
        event = std::move(events_.front());
        events_.pop_front();
      }
      if (event.connected) {
        logger::Infof("MQTT 已连接");
        std::shared_lock lock(observers_mu_);
        for (const auto& observer : observers_) {
          if (Error err = observer->Connect(*this)) {
            logger::Fatalf("connect callback err, %s", err);
          }
        }
      } else {
        logger::Errorf("MQTT Lost错误: %s", event.cause);
        std::shared_lock lock(observers_mu_);
        for (const auto& observer : observers_) {
          if (Error err = observer->Lost(*this)) {
            logger::Fatalf("lost callback err, %s", err);
          }
        }
      }
    }
  }

  void Deliver(const mqtt::const_message_ptr& msg) {
    const std::string& topic = msg->get_topic();
    std::vector<Route> matched;
    {
      std::lock_guard lock(routes_mu_);
      for (const auto& route : routes_) {
        if (MqttFilterMatches(route.filter, topic)) matched.push_back(route);
      }
    }
    for (const auto& route : matched) {
      try {
        route.handler(topic, SplitN(topic, "/", route.split_n), msg->get_payload_str());
      } catch (const std::exception& e) {
        // The library's thread must never see an exception.
        logger::Errorf("%s", e.what());
      }
    }
  }

  std::unique_ptr<mqtt::async_client> client_;
  mqtt::connect_options options_;
  std::once_flag closed_;

  std::shared_mutex observers_mu_;
  std::vector<std::shared_ptr<MQCallback>> observers_;

  std::mutex routes_mu_;
  std::vector<Route> routes_;

  std::mutex events_mu_;
  std::condition_variable_any events_cv_;
  std::deque<Event> events_;
  std::jthread events_thread_;
};

}  // namespace

bool MqttFilterMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    size_t fend = filter.find('/');
    std::string_view flevel = filter.substr(0, fend);
    if (flevel == "#") return true;
    size_t tend = topic.find('/');
    std::string_view tlevel = topic.substr(0, tend);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fend == std::string_view::npos || tend == std::string_view::npos) {
      if (fend == std::string_view::npos && tend == std::string_view::npos) return true;
      // "a/#" also covers "a".
      return tend == std::string_view::npos && filter.substr(fend + 1) == "#";
    }
    filter.remove_prefix(fend + 1);
    topic.remove_prefix(tend + 1);
  }
}

MQClient NewMqttClient(const MqttSettings& settings) {
  auto client = std::make_shared<MqttClient>();
  if (Error err = client->Start(settings)) {
    client->Close();
    return MQClient{nullptr, nullptr, err};
  }
  return MQClient{client, [client] { client->Close(); }, {}};
}

}  // namespace tcd
