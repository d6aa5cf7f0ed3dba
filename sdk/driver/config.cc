#include "sdk/driver/config.h"

#include <cstdlib>

#include "sdk/driver/settings.h"
#include "sdk/utils/format.h"

namespace tcd {

std::string FormatDuration(Duration d) {
  // Written the way the settings are written: "1h2m3.5s", "10m0s", "100ms", "0s".
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string out = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      std::string digits = std::to_string(rest);
      std::string width = std::to_string(unit);
      digits.insert(0, width.size() - 1 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000;
  std::string out;
  uint64_t h = secs / 3600, m = (secs / 60) % 60;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += frac(u % 60000000000ULL, 1000000000) + "s";
  return sign + out;
}

std::string FormatConfig(const Config& c) {
  auto opt_int = [](const std::optional<int32_t>& v) {
    return v ? std::to_string(*v) : std::string("<nil>");
  };
  auto opt_bool = [](const std::optional<bool>& v) {
    return v ? std::string(*v ? "true" : "false") : std::string("<nil>");
  };
  std::string brokers;
  for (size_t i = 0; i < c.mq.kafka.brokers.size(); ++i)
    brokers += (i ? " " : "") + c.mq.kafka.brokers[i];
  const auto& g = c.driver_grpc;
  const auto& l = c.log;
  const auto& m = c.mq;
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
             "ConnectTimeout:%d ProtocolVersion:%d BufferSize:%d Qos:%d} Rabbit:{Host:%s Port:%d "
             "Username:%s Password:%s VHost:%s Exchange:%s Queue:%s} ",
             m.type, FormatDuration(m.timeout), m.mqtt.host, m.mqtt.port, m.mqtt.username,
             kMaskedSecret, m.mqtt.keep_alive, m.mqtt.connect_timeout, m.mqtt.protocol_version,
             m.mqtt.buffer_size, m.mqtt.qos, m.rabbit.host, m.rabbit.port, m.rabbit.username,
             kMaskedSecret, m.rabbit.vhost, m.rabbit.exchange, m.rabbit.queue) +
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
