#pragma once
// The Kafka client of MQ. The first topic part is the Kafka topic, the rest joined with "/" the
// message key (a single part is both).

#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/mq_settings.h"

namespace tcd::mq::kafka {

// Checks the settings and contacts the brokers at once: "kafka地址为空",
// "解析kafka的version错误:%w" or "创建kafka客户端错误:%w". The clean-up action stops the
// subscriptions and closes the client.
MQClient NewKafkaClient(const KafkaSettings& settings);

}  // namespace tcd::mq::kafka
