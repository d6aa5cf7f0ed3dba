/*
 * Renders the settings record as a single line of text, which NewApp writes to the debug log at
 * start-up. The line is joined from five Sprintf pieces that do not match the nesting: the MQ and
 * MQTT braces open in the third piece, MQTT closes in the fourth and MQ in the fifth. Moving a
 * field between pieces therefore means checking the braces again.
 */
#include "sdk/driver/config.h"

#include <cstdlib>

#include "sdk/driver/settings.h"
#include "sdk/utils/format.h"

namespace tcd {

// Both passwords are printed as kMaskedSecret and the pprof token is left out. A new secret
// setting needs the same treatment, since this text ends up in the log.
std::string FormatConfig(const Config& c) {
  // Keeps an unset number apart from zero: an absent partition prints "<nil>", partition 0 prints
  // "0".
  auto opt_int = [](const std::optional<int32_t>& v) {
    return v ? std::to_string(*v) : std::string("<nil>");
  };
  auto opt_bool = [](const std::optional<bool>& v) {
    return v ? std::string(*v ? "true" : "false") : std::string("<nil>");
  };
  std::string brokers;
  // The separator goes before each broker except the first, so "a:1" and "b:2" become "a:1 b:2"
  // and an empty list prints as "[]".
  for (size_t i = 0; i < c.mq.kafka.brokers.size(); ++i)
    brokers += (i ? " " : "") + c.mq.kafka.brokers[i];
  const auto& g = c.driver_grpc;
  const auto& l = c.log;
  const auto& m = c.mq;
  // Arguments are matched to placeholders by position, so a new field needs both at the same
  // place. The group id is read through Load because a Start request may replace it meanwhile.
  return Sprintf(
             "{ServiceID:%s GroupID:%s Project:%s Driver:{ID:%s Name:%s} "
             "DriverGrpc:{Host:%s Port:%d Health:{RequestTime:%s Retry:%d} WaitTime:%s "
             "Timeout:%s Limit:%d} ",
             c.service_id, c.group_id.Load(), c.project, c.driver.id, c.driver.name, g.host, g.port,
             FormatDuration(g.health.request_time), g.health.retry, FormatDuration(g.wait_time),
             FormatDuration(g.timeout), g.limit) +
         Sprintf(
             "Log:{Level:%d Format:%s Output:%s OutputFile:%s MaxAge:%d RotationSize:%d "
             "RotationCount:%d RotationTime:%d Syslog:{ServiceName:%s ProjectId:%s}} ",
             l.level, l.format, l.output, l.output_file, l.max_age, l.rotation_size,
             l.rotation_count, l.rotation_time, l.syslog.service_name, l.syslog.project_id) +
         Sprintf(
             "MQ:{Type:%s Timeout:%s MQTT:{Host:%s Port:%d Username:%s Password:%s KeepAlive:%d "
             "ConnectTimeout:%d ProtocolVersion:%d BufferSize:%d Qos:%d ",
             m.type, FormatDuration(m.timeout), m.mqtt.host, m.mqtt.port, m.mqtt.username,
             kMaskedSecret, m.mqtt.keep_alive, m.mqtt.connect_timeout, m.mqtt.protocol_version,
             m.mqtt.buffer_size, m.mqtt.qos) +
         Sprintf(
             "TLS:{Enable:%t CAFile:%s CertFile:%s KeyFile:%s ServerName:%s "
             "InsecureSkipVerify:%t}} Rabbit:{Host:%s Port:%d Username:%s Password:%s VHost:%s "
             "Exchange:%s Queue:%s} ",
             m.mqtt.tls.enable, m.mqtt.tls.ca_file, m.mqtt.tls.cert_file, m.mqtt.tls.key_file,
             m.mqtt.tls.server_name, m.mqtt.tls.insecure_skip_verify, m.rabbit.host, m.rabbit.port,
             m.rabbit.username, kMaskedSecret, m.rabbit.vhost, m.rabbit.exchange, m.rabbit.queue) +
         Sprintf(
             "Kafka:{Brokers:[%s] Version:%s GroupID:%s ClientID:%s MaxOpenRequests:%d "
             "Balancer:%s Partition:%s AutoCommit:%s}} Pprof:{Enable:%t Host:%s Port:%s} "
             "Script:{Isolates:%d Timeout:%s} Tcp:{WriteTimeout:%s KeepAliveIdle:%s "
             "KeepAliveInterval:%s KeepAliveCount:%d ReconnectMaxInterval:%s}}",
             brokers, m.kafka.version, m.kafka.group_id, m.kafka.client_id,
             m.kafka.max_open_requests, m.kafka.balancer, opt_int(m.kafka.partition),
             opt_bool(m.kafka.auto_commit), c.pprof.enable, c.pprof.host, c.pprof.port,
             c.script.isolates, FormatDuration(c.script.timeout),
             FormatDuration(c.tcp.write_timeout), FormatDuration(c.tcp.keep_alive_idle),
             FormatDuration(c.tcp.keep_alive_interval), c.tcp.keep_alive_count,
             FormatDuration(c.tcp.reconnect_max_interval));
}

}  // namespace tcd
