/*
 * Selects a broker client by the upper-cased type and returns that factory's result unchanged,
 * errors included.
 */
#include "sdk/conn/mq/new_mq.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "sdk/conn/mq/kafka/kafka_client.h"
#include "sdk/conn/mq/mqtt/mqtt_client.h"
#include "sdk/conn/mq/rabbit/rabbit_client.h"

namespace tcd::mq {

MQClient NewMQ(const MQSettings& settings) {
  std::string type = settings.type;
  // toupper is undefined for negative values other than EOF, so each byte goes in as unsigned
  // char.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type == "MQTT") return mqtt::NewMqttClient(settings.mqtt);
  if (type == "RABBIT") {
    RabbitSettings rabbit = settings.rabbit;
    // The shared timeout overrides the copied section's own rpc_timeout; 0 ms or less sets no RPC
    // limit in Dial.
    rabbit.rpc_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeout);
    return rabbit::NewRabbitClient(rabbit);
  }
  if (type == "KAFKA") {
    KafkaSettings kafka = settings.kafka;
    kafka.message_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeout);
    return kafka::NewKafkaClient(kafka);
  }
  // An empty type ends here too, with a null client, so callers must check the error first.
  return MQClient{nullptr, nullptr, Error::New("未知mq类型")};
}

}  // namespace tcd::mq
