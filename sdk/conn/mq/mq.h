#pragma once
// MQ: the message-queue client through which points, warnings, recoveries and driver logs leave
// the process. Topics are given as an ordered list of parts so that each client maps them onto its
// own addressing (MQTT joins them with "/", RabbitMQ with ".", Kafka uses the first part as the
// topic and the rest as the message key).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/context/call_context.h"
#include "sdk/utils/errors.h"

namespace tcd::mq {

class MQ;

// Told when the connection is (re)established or lost.
class MQCallback {
 public:
  virtual ~MQCallback() = default;
  virtual Error Connect(MQ& mq) = 0;
  virtual Error Lost(MQ& mq) = 0;
};

// Called with the full topic text, the topic split into at most `split_n` parts, and the payload.
using MQHandler = std::function<void(
    const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;

  virtual void Callback(std::shared_ptr<MQCallback> observer) = 0;
  virtual Error Consume(const CallContext& ctx, const std::vector<std::string>& topic_params,
                        int split_n, MQHandler handler) = 0;
  // Empty when the message was handed over.
  virtual Error Publish(const CallContext& ctx, const std::vector<std::string>& topic_params,
                        const std::string& payload) = 0;
  virtual Error UnSubscription(const CallContext& ctx,
                               const std::vector<std::string>& topic_params) = 0;

  // The offline buffer of a client that keeps messages while its broker is unreachable: messages
  // held now, and messages dropped from it since the start. A client without one has neither.
  struct BufferFigures {
    int64_t buffered = 0;
    int64_t dropped = 0;
  };
  virtual BufferFigures OfflineBuffer() { return {}; }
};

// A built client with its clean-up action (disconnects; run once at the end of the stop
// sequence). On failure `err` is set and the other members are empty.
//   auto [mq, cleanup, err] = NewMQ(settings);
struct [[nodiscard]] MQClient {
  std::shared_ptr<MQ> mq;
  std::function<void()> cleanup;
  Error err;
};

}  // namespace tcd::mq
