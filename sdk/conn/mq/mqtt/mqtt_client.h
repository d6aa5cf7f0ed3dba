#pragma once
// The MQTT 3.1.1 client of MQ. Topics are the parts joined with "/".

#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/mq_settings.h"

namespace tcd::mq::mqtt {

// Connects to "tcp://host:port" (CONNECT answered by CONNACK within the connect time limit) and
// returns the failure, if any. The clean-up action disconnects, allowing 250 ms for work in
// progress. Once connected, the client reconnects by itself; publishes made meanwhile are kept
// (up to `settings.buffer_size`, dropping the oldest beyond that) and sent in order after
// reconnection.
MQClient NewMqttClient(const MqttSettings& settings);

// True when an MQTT topic filter ("+" one level, "#" the rest) covers `topic`.
bool MqttFilterMatches(std::string_view filter, std::string_view topic);

}  // namespace tcd::mq::mqtt
