#include "sdk/conn/mq/rabbit/rabbit_client.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>

#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "sdk/conn/mq/topic.h"
#include "sdk/utils/blocking_region.h"
#include "sdk/utils/format.h"

namespace tcd::mq::rabbit {
namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr int kDialTimeoutSeconds = 30;
constexpr amqp_channel_t kPublishChannel = 1;
// How long the receive task waits for the socket before it services heartbeats again.
constexpr int kPumpPollMillis = 200;

amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::optional<std::string> ExchangeFrom(const CallContext& ctx) {
  std::optional<std::string> exchange;
  for (const auto& [key, value] : ctx.OutgoingMetadata()) {
    if (key == "exchange") exchange = value;
  }
  return exchange;
}

Error StatusError(int status) { return Error::New(amqp_error_string2(status)); }

class RabbitClient final : public MQ {
 public:
  RabbitClient() = default;
  ~RabbitClient() override { Close(); }

  Error Dial(const RabbitSettings& s) {
    default_exchange_ = s.exchange;
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr) return Error::New("creating TCP socket");
    struct timeval timeout {
      kDialTimeoutSeconds, 0
    };
    // The parts go to the library one by one rather than through a URL, so that a user name or
    // password holding "@", ":" or "/" is taken as it is.
    int status =
        amqp_socket_open_noblock(socket, s.host.c_str(), static_cast<int>(s.port), &timeout);
    if (status != AMQP_STATUS_OK) return StatusError(status);
    // RabbitMQ has no virtual host with an empty name; an empty setting means the default one.
    std::string vhost = s.vhost.empty() ? "/" : s.vhost;
    amqp_rpc_reply_t reply =
        amqp_login(conn_, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                   s.username.c_str(), s.password.c_str());
    if (Error err = ReplyError(reply, 0)) return err;
    if (s.rpc_timeout.count() > 0) {
      // Every later request (a publish's channel) waits for its answer at most this long.
      struct timeval rpc {
        static_cast<time_t>(s.rpc_timeout.count() / 1000),
            static_cast<suseconds_t>(s.rpc_timeout.count() % 1000 * 1000)
      };
      amqp_set_rpc_timeout(conn_, &rpc);
    }
    open_ = true;
    pump_ = std::jthread([this](std::stop_token stop) { Pump(stop); });
    return {};
  }

  void Close() {
    std::call_once(closed_, [this] {
      if (pump_.joinable()) {
        pump_.request_stop();
        pump_.join();
      }
      if (conn_ == nullptr) return;
      std::lock_guard lock(mu_);
      if (open_ && broken_.ok()) {
        amqp_rpc_reply_t reply = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        if (Error err = ReplyError(reply, 0)) {
          logger::Errorf("rabbitmq close error: %s", err);
        }
      }
      amqp_destroy_connection(conn_);
      conn_ = nullptr;
    });
  }

  void Callback(std::shared_ptr<MQCallback>) override {}

  Error Publish(const CallContext& ctx, const std::vector<std::string>& topic_params,
                const std::string& payload) override {
    std::optional<std::string> exchange = ExchangeFrom(ctx);
    // The writers of points, warnings and logs name no exchange; the configured one serves them.
    if (!exchange && !default_exchange_.empty()) exchange = default_exchange_;
    if (!exchange) return Error::New("context exchange not found");
    std::string routing_key = JoinTopic(topic_params, ".");

    // Taking the connection and the broker's answers are waits: a loop's thread hands its loop on
    // meanwhile. The lock is taken inside the region and let go before it ends.
    utils::BlockingRegion region;
    std::lock_guard lock(mu_);
    if (broken_) return broken_;
    // A channel per message, closed right after it: the close is answered only after the broker
    // has handled the publish, so a refused message (no such exchange) is reported here instead
    // of being dropped silently with the channel.
    amqp_channel_open(conn_, kPublishChannel);
    if (Error err = ReplyError(amqp_get_rpc_reply(conn_), kPublishChannel)) return err;

    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    int status = amqp_basic_publish(conn_, kPublishChannel, Bytes(*exchange), Bytes(routing_key), 0,
                                    0, &props, Bytes(payload));
    Error closed =
        ReplyError(amqp_channel_close(conn_, kPublishChannel, AMQP_REPLY_SUCCESS), kPublishChannel);
    if (status != AMQP_STATUS_OK) return StatusError(status);
    return closed;
  }

  Error Consume(const CallContext& ctx, const std::vector<std::string>& topic_params, int split_n,
                MQHandler handler) override {
    // The queue is named after the exchange.
    std::optional<std::string> queue = ExchangeFrom(ctx);
    if (!queue) return Error::New("context queue not found");
    std::optional<std::string> exchange = ExchangeFrom(ctx);
    if (!exchange) return Error::New("context exchange not found");

    std::lock_guard lock(mu_);
    if (broken_) return broken_;
    amqp_channel_t channel = next_channel_++;
    amqp_channel_open(conn_, channel);
    if (Error err = ReplyError(amqp_get_rpc_reply(conn_), channel)) return err;
    std::string routing_key = JoinTopic(topic_params, ".");

    amqp_queue_declare(conn_, channel, Bytes(*queue), 0, 1, 0, 1, amqp_empty_table);
    if (Error err = ReplyError(amqp_get_rpc_reply(conn_), channel)) return err;
    amqp_exchange_declare(conn_, channel, Bytes(*exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    if (Error err = ReplyError(amqp_get_rpc_reply(conn_), channel)) return err;
    amqp_queue_bind(conn_, channel, Bytes(*queue), Bytes(*exchange), Bytes(routing_key),
                    amqp_empty_table);
    if (Error err = ReplyError(amqp_get_rpc_reply(conn_), channel)) return err;
    amqp_basic_qos(conn_, channel, 0, 1, 0);
    if (Error err = ReplyError(amqp_get_rpc_reply(conn_), channel)) return err;
    consumers_[routing_key] = Consumer{channel, split_n, std::move(handler)};
    amqp_basic_consume(conn_, channel, Bytes(*queue), Bytes(routing_key), 0, 1, 0,
                       amqp_empty_table);
    if (Error err = ReplyError(amqp_get_rpc_reply(conn_), channel)) {
      consumers_.erase(routing_key);
      return err;
    }
    return {};
  }

  Error UnSubscription(const CallContext&, const std::vector<std::string>& topic_params) override {
    std::string tag = JoinTopic(topic_params, ".");
    std::lock_guard lock(mu_);
    if (broken_) return broken_;
    auto it = consumers_.find(tag);
    if (it == consumers_.end()) return {};
    // Consumer tags belong to the channel that consumes; cancel there.
    amqp_basic_cancel_t cancel{};
    cancel.consumer_tag = Bytes(tag);
    cancel.nowait = 1;
    int status = amqp_send_method(conn_, it->second.channel, AMQP_BASIC_CANCEL_METHOD, &cancel);
    consumers_.erase(it);
    if (status != AMQP_STATUS_OK) return StatusError(status);
    return {};
  }

 private:
  struct Consumer {
    amqp_channel_t channel = 0;
    int split_n = 0;
    MQHandler handler;
  };
  struct Delivery {
    MQHandler handler;
    int split_n;
    std::string routing_key;
    std::string body;
  };

  // The error of an RPC reply on `channel`. A close sent by the broker is acknowledged so that
  // the channel number can be used again.
  Error ReplyError(const amqp_rpc_reply_t& reply, amqp_channel_t channel) {
    switch (reply.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_NONE:
        return Error::New("missing RPC reply type");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        // The library leaves the connection unusable after its own failures (a request that
        // timed out, a socket error): later publishes report the same error at once.
        if (open_) broken_ = StatusError(reply.library_error);
        return StatusError(reply.library_error);
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        return ServerClose(reply.reply, channel);
    }
    return Error::New("unknown RPC reply type");
  }

  Error ServerClose(const amqp_method_t& method, amqp_channel_t channel) {
    if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* close = static_cast<amqp_connection_close_t*>(method.decoded);
      Error err = Error::New(
          Sprintf("Exception (%d) Reason: %q", close->reply_code, Text(close->reply_text)));
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      broken_ = err;
      return err;
    }
    if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* close = static_cast<amqp_channel_close_t*>(method.decoded);
      Error err = Error::New(
          Sprintf("Exception (%d) Reason: %q", close->reply_code, Text(close->reply_text)));
      amqp_channel_close_ok_t ok{};
      (void)amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      std::erase_if(consumers_, [&](const auto& c) { return c.second.channel == channel; });
      return err;
    }
    return Error::New(Sprintf("unexpected server method 0x%08X", method.id));
  }

  // The connection is not thread-safe and the library sends heartbeats only while it is being
  // read, so one task reads it between other uses: it services heartbeats and hands deliveries to
  // their consumers, in order, outside the lock.
  void Pump(std::stop_token stop) {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = amqp_get_sockfd(conn_);
    }
    while (!stop.stop_requested()) {
      bool buffered;
      {
        std::lock_guard lock(mu_);
        if (broken_) return;
        buffered = amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_);
      }
      if (!buffered) {
        pollfd p{fd, POLLIN, 0};
        (void)poll(&p, 1, kPumpPollMillis);
      }
      std::vector<Delivery> deliveries;
      {
        std::lock_guard lock(mu_);
        ReadAvailable(&deliveries);
      }
      for (auto& d : deliveries) {
        try {
          d.handler(d.routing_key, SplitN(d.routing_key, ".", d.split_n), d.body);
        } catch (const std::exception& e) {
          logger::Errorf("%s", e.what());
        }
      }
    }
  }

  void ReadAvailable(std::vector<Delivery>* deliveries) {
    struct timeval no_wait {
      0, 0
    };
    while (broken_.ok()) {
      amqp_maybe_release_buffers(conn_);
      amqp_envelope_t envelope;
      amqp_rpc_reply_t reply = amqp_consume_message(conn_, &envelope, &no_wait, 0);
      if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
        auto it = consumers_.find(Text(envelope.consumer_tag));
        if (it != consumers_.end()) {
          deliveries->push_back(Delivery{it->second.handler, it->second.split_n,
                                         Text(envelope.routing_key), Text(envelope.message.body)});
        }
        amqp_destroy_envelope(&envelope);
        continue;
      }
      if (reply.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return;
      if (reply.library_error == AMQP_STATUS_TIMEOUT) return;
      if (reply.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
        broken_ = StatusError(reply.library_error);
        return;
      }
      // A frame other than a delivery: a close or a cancel from the broker.
      amqp_frame_t frame;
      int status = amqp_simple_wait_frame_noblock(conn_, &frame, &no_wait);
      if (status == AMQP_STATUS_TIMEOUT) return;
      if (status != AMQP_STATUS_OK) {
        broken_ = StatusError(status);
        return;
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      const amqp_method_t& method = frame.payload.method;
      if (method.id == AMQP_CHANNEL_CLOSE_METHOD || method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        Error err = ServerClose(method, frame.channel);
        logger::Errorf("%s", err);
      } else if (method.id == AMQP_BASIC_CANCEL_METHOD) {
        auto* cancel = static_cast<amqp_basic_cancel_t*>(method.decoded);
        consumers_.erase(Text(cancel->consumer_tag));
      }
    }
  }

  std::mutex mu_;  // guards everything below: the connection is not thread-safe
  amqp_connection_state_t conn_ = nullptr;
  bool open_ = false;  // logged in
  Error broken_;       // set once the connection is gone; it is not dialled again
  amqp_channel_t next_channel_ = kPublishChannel + 1;
  std::map<std::string, Consumer> consumers_;  // by consumer tag

  std::once_flag closed_;
  std::jthread pump_;
  // mq.rabbit.exchange: used when a publish names no exchange of its own.
  std::string default_exchange_;
};

}  // namespace

MQClient NewRabbitClient(const RabbitSettings& settings) {
  auto client = std::make_shared<RabbitClient>();
  if (Error cause = client->Dial(settings)) {
    client->Close();
    return MQClient{nullptr, nullptr,
                    Error::Wrap(Sprintf("创建AMQP客户端错误: %+v", cause), cause)};
  }
  return MQClient{client, [client] { client->Close(); }, {}};
}

}  // namespace tcd::mq::rabbit
