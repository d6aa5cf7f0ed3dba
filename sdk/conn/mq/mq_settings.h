#pragma once
// The settings of the MQ clients: which broker kind, its address and credentials, and the
// per-kind options. Filled by the application's settings loader.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/utils/duration.h"

namespace tcd::mq {

// TLS to the MQTT broker. Off by default; when on, the broker's chain and name are checked unless
// `insecure_skip_verify`. The files are read at every dial, so renewed ones need no restart.
struct MqttTlsSettings {
  bool enable = false;
  // PEM certificates of the authorities to trust; empty: the system's trust store.
  std::string ca_file;
  // A client certificate and its private key (PEM), for brokers that ask for one; both or neither.
  std::string cert_file;
  std::string key_file;
  // The name the broker's certificate must carry; empty: the host. An IP address is matched
  // against the certificate's IP entries.
  std::string server_name;
  bool insecure_skip_verify = false;
};

struct MqttSettings {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  uint64_t keep_alive = 0;
  uint64_t connect_timeout = 0;
  uint64_t protocol_version = 0;
  // Publishes kept while the broker is unreachable, sent in order after reconnection; 0 keeps
  // none.
  int64_t buffer_size = 10000;
  // 0: at most once. 1: at least once: a message counts as sent once the broker acknowledged it,
  // and unacknowledged messages are sent again after a reconnection (the broker may get one
  // twice).
  int64_t qos = 0;
  MqttTlsSettings tls;
};

struct RabbitSettings {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string vhost;
  std::string exchange;
  std::string queue;
  // How long the broker may take to answer one request (mq.timeout); 0 waits for ever. A request
  // it leaves unanswered that long breaks the connection.
  std::chrono::milliseconds rpc_timeout{0};
};

struct KafkaSettings {
  std::vector<std::string> brokers;
  std::string version;
  std::string group_id;
  std::string client_id;
  int64_t max_open_requests = 0;
  std::string balancer;
  std::optional<int32_t> partition;
  std::optional<bool> auto_commit;
  // How long a publish may wait for its delivery before it fails (and the message is given up,
  // never sent later); mq.timeout. 0 keeps the library's five minutes.
  std::chrono::milliseconds message_timeout{0};
};

struct MQSettings {
  std::string type;
  Duration timeout;
  MqttSettings mqtt;
  RabbitSettings rabbit;
  KafkaSettings kafka;
};

}  // namespace tcd::mq
