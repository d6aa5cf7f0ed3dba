#include "sdk/conn/mq/new_mq.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "sdk/conn/mq/kafka/kafka_client.h"
#include "sdk/conn/mq/mqtt/mqtt_client.h"
#include "sdk/conn/mq/rabbit/rabbit_client.h"

namespace tcd {

MQClient NewMQ(const MQSettings& settings) {
  std::string type = settings.type;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type == "MQTT") return NewMqttClient(settings.mqtt);
  if (type == "RABBIT") return NewRabbitClient(settings.rabbit);
  if (type == "KAFKA") return NewKafkaClient(settings.kafka);
  return MQClient{nullptr, nullptr, Error::New("未知mq类型")};
}

}  // namespace tcd
