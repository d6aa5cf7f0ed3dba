#pragma once
// Builds the message-queue client that mq.type names.

#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/mq_settings.h"

namespace tcd::mq {

// "MQTT", "RABBIT" or "KAFKA" in any letter case; anything else fails with "未知mq类型". The
// client is connected when this returns.
MQClient NewMQ(const MQSettings& settings);

}  // namespace tcd::mq
