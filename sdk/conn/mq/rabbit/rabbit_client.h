#pragma once
// The AMQP 0-9-1 client of MQ. Routing keys are the parts joined with ".".
//
// The exchange of a publish or a subscription is named by the call: the outgoing metadata entry
// "exchange" of the CallContext (the last one when there are several), e.g.
//   mq->Publish(ctx.WithMetadata("exchange", "points"), {"data", p, t, d}, json);

#include "sdk/conn/mq/mq.h"
#include "sdk/conn/mq/mq_settings.h"

namespace tcd::mq::rabbit {

// Dials the broker with a heartbeat of 10 s; "创建AMQP客户端错误: %+v" on failure. The clean-up
// action closes the connection.
MQClient NewRabbitClient(const RabbitSettings& settings);

}  // namespace tcd::mq::rabbit
