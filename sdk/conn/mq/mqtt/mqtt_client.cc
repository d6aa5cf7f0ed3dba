#include "sdk/conn/mq/mqtt/mqtt_client.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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
// While the buffer overflows, a warning every this many dropped messages.
constexpr int64_t kDropWarnEvery = 1000;
// Unwritten messages a publisher may leave behind before it waits for the oldest one.
constexpr size_t kMaxInFlight = 1000;
constexpr size_t kMaxInFlightBytes = size_t{8} << 20;
// Room in the library's queue for publishes beyond the buffer.
constexpr int64_t kQueueHeadroom = 100000;

Error FromException(const std::exception& e) { return Error::New(e.what()); }

class MqttClient final : public MQ {
 public:
  MqttClient() = default;
  ~MqttClient() override { Close(); }

  Error Start(const MqttSettings& settings) {
    buffer_size_ = std::max<int64_t>(settings.buffer_size, 0);
    try {
      // The library refuses publishes beyond its own queue limit even while connected; the
      // reconnection hands over the whole buffer at once.
      int queue_limit = static_cast<int>(std::min<int64_t>(buffer_size_ + kQueueHeadroom, INT_MAX));
      client_ = std::make_unique<mqtt::async_client>(
          Sprintf("tcp://%s:%d", settings.host, settings.port), "",
          mqtt::create_options(MQTTVERSION_3_1_1, queue_limit), nullptr);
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
      // The library calls these holding its own lock, which Publish takes under publish_mu_:
      // they must not wait for publish_mu_.
      client_->set_connected_handler([this](const std::string&) { Post(Event{true, ""}); });
      client_->set_connection_lost_handler([this](const std::string& cause) {
        online_ = false;
        Post(Event{false, cause});
      });
      client_->set_message_callback([this](mqtt::const_message_ptr msg) { Deliver(msg); });
      client_->connect(options_)->wait();
      // Should the connection be gone already, the first publish finds out and buffers.
      online_ = true;
    } catch (const std::exception& e) {
      return FromException(e);
    }
    return {};
  }

  void Close() {
    std::call_once(closed_, [this] {
      {
        std::lock_guard lock(publish_mu_);
        shut_ = true;
        if (!buffer_.empty()) {
          logger::Warnf("MQTT 客户端关闭, 离线缓存中 %d 条消息未发送", buffer_.size());
          buffer_.clear();
        }
      }
      if (client_) {
        try {
          client_->disable_callbacks();
          if (client_->is_connected()) client_->disconnect(kDisconnectGrace)->wait();
        } catch (const std::exception& e) {
          logger::Errorf("%s", e.what());
        }
        std::lock_guard lock(publish_mu_);
        ReapWritten();
        if (!in_flight_.empty()) {
          logger::Warnf("MQTT 客户端关闭, %d 条消息未发出", in_flight_.size());
        }
        in_flight_.clear();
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

  // While the broker is unreachable (or earlier buffered messages are still ahead), the message
  // goes to the buffer and counts as handed over; it is sent after reconnection, in order.
  //
  // With the buffer on, publishing is pipelined: the message is handed to the library's queue and
  // the caller does not wait for the library's thread message by message. The library keeps its
  // queue over a reconnection and sends it first; only a message whose writing the connection
  // broke is lost (and logged). Once kMaxInFlight messages (or kMaxInFlightBytes) are unwritten,
  // the publisher waits for the oldest one. With the buffer off, every publish waits for its own
  // message, and a failure is the caller's.
  //
  // Any wait for the library is bounded by the context's deadline (mq.timeout for points,
  // warnings and recoveries), so that a broker that stops reading cannot hold every receive task
  // for ever; the message may still go out later, but the caller learns of the failure.
  Error Publish(const CallContext& ctx, const std::vector<std::string>& topic_params,
                const std::string& payload) override {
    std::string topic = JoinTopic(topic_params, "/");
    mqtt::delivery_token_ptr token;
    {
      std::lock_guard lock(publish_mu_);
      if (shut_) return Error::New("MQTT 客户端已关闭");
      ReapWritten();
      if (online_ && buffer_.empty()) {
        try {
          // Only queued here, under the lock, so that the order of the publishers is kept.
          token = client_->publish(topic, payload.data(), payload.size(), 0, false);
        } catch (const mqtt::exception& e) {
          // Lost before the library told us: keep it for the reconnection.
          if (buffer_size_ == 0 || e.get_return_code() != MQTTASYNC_DISCONNECTED) {
            return FromException(e);
          }
          online_ = false;
        } catch (const std::exception& e) {
          return FromException(e);
        }
      }
      if (!token) {
        if (buffer_size_ == 0) return Error::New("MQTT 未连接");
        Buffer(std::move(topic), payload);
        return {};
      }
      if (buffer_size_ > 0) {
        Track(token);
        if (in_flight_.size() <= kMaxInFlight && in_flight_bytes_ <= kMaxInFlightBytes) return {};
        // The oldest unwritten message holds the window: wait for it instead.
        token = in_flight_.front();
      }
    }
    try {
      if (std::optional<CallContext::Clock::time_point> deadline = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - CallContext::Clock::now());
        if (!token->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
          return Error::New("context deadline exceeded");
        }
      } else {
        token->wait();
      }
    } catch (const std::exception& e) {
      // With the buffer on, this is the oldest message's failure, not the caller's: it is logged
      // when that message is reaped.
      if (buffer_size_ == 0) return FromException(e);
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
  struct Pending {
    std::string topic;
    std::string payload;
  };

  static size_t PayloadBytes(const mqtt::delivery_token_ptr& token) {
    return token->get_message()->get_payload().size();
  }

  // Under publish_mu_: a message handed to the library, not yet known written.
  void Track(mqtt::delivery_token_ptr token) {
    in_flight_bytes_ += PayloadBytes(token);
    in_flight_.push_back(std::move(token));
  }

  // Under publish_mu_: forgets the oldest messages once the library is done with them. A message
  // whose writing the connection broke is lost with it (as are bytes already in the socket, QoS 0);
  // it is logged.
  void ReapWritten() {
    while (!in_flight_.empty()) {
      const mqtt::delivery_token_ptr& token = in_flight_.front();
      if (!token->is_complete()) return;
      if (int rc = token->get_return_code(); rc != MQTTASYNC_SUCCESS) {
        logger::Errorf("MQTT 消息发送失败(%d), 已丢弃: %s", rc, token->get_message()->get_topic());
      }
      in_flight_bytes_ -= PayloadBytes(token);
      in_flight_.pop_front();
    }
  }

  // Under publish_mu_. When full, the oldest message makes room for the newest.
  void Buffer(std::string topic, const std::string& payload) {
    if (static_cast<int64_t>(buffer_.size()) >= buffer_size_) {
      buffer_.pop_front();
      ++dropped_;
      ++dropped_total_;
      if (dropped_ == 1 || dropped_ % kDropWarnEvery == 0) {
        logger::Warnf("MQTT 离线缓存已满(%d 条), 本次断线已丢弃 %d 条最早的消息, 累计丢弃 %d 条",
                      buffer_size_, dropped_, dropped_total_);
      }
    }
    buffer_.push_back(Pending{std::move(topic), payload});
  }

  // Runs when a connection is made, before the observers hear of it: hands the buffered messages
  // to the library, oldest first, ahead of any new publish. Returns the count dropped during the
  // outage.
  int64_t Flush() {
    std::lock_guard lock(publish_mu_);
    int64_t dropped = std::exchange(dropped_, 0);
    if (shut_) return dropped;
    // The library keeps what it had queued over the reconnection and sends it first.
    ReapWritten();
    size_t sent = 0;
    online_ = true;
    while (!buffer_.empty()) {
      const Pending& p = buffer_.front();
      try {
        Track(client_->publish(p.topic, p.payload.data(), p.payload.size(), 0, false));
        ++sent;
      } catch (const mqtt::exception& e) {
        if (e.get_return_code() == MQTTASYNC_DISCONNECTED) {
          // Lost again: the rest waits for the next connection.
          logger::Errorf("MQTT 离线缓存发送中断: %s", e.what());
          online_ = false;
          break;
        }
        logger::Errorf("MQTT 离线缓存消息发送失败: %s", e.what());
      }
      buffer_.pop_front();
    }
    if (sent > 0) logger::Infof("MQTT 已发送离线缓存的 %d 条消息", sent);
    return dropped;
  }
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
        if (int64_t dropped = Flush(); dropped > 0) {
          logger::Warnf("MQTT 断线期间离线缓存已满, 共丢弃 %d 条消息", dropped);
        }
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

  // Guards the connection state as publishers see it and the buffer of the outage.
  std::mutex publish_mu_;
  std::atomic<bool> online_ = false;  // Also cleared by the library's thread, without the lock.
  bool shut_ = false;
  int64_t buffer_size_ = 0;
  std::deque<Pending> buffer_;
  // Handed to the library, oldest first, not known written.
  std::deque<mqtt::delivery_token_ptr> in_flight_;
  size_t in_flight_bytes_ = 0;
  int64_t dropped_ = 0;        // In the current outage.
  int64_t dropped_total_ = 0;  // Since the start.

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
