#pragma once
// How the Kafka client picks a message's partition (the setting mq.kafka.balancer), and the
// parsing of the protocol version setting. Free of librdkafka so that it can be tested alone.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/utils/errors.h"

namespace tcd::mq::kafka {

enum class KafkaBalancer {
  kHash,           // "Hash" and anything unknown: FNV-1a 32, sign dropped after the modulo
  kCRC32,          // "CRC32Balancer": CRC-32 (IEEE), unsigned modulo
  kReferenceHash,  // "ReferenceHash": FNV-1a 32 with the sign bit masked, as Kafka's own producer
  kRoundRobin,     // "Murmur2Balancer": round robin over the partitions, per topic
};

KafkaBalancer ParseKafkaBalancer(std::string_view name);

uint32_t Fnv1a32(std::string_view data);
uint32_t Crc32Ieee(std::string_view data);

// Picks partitions for one producer. Safe for concurrent use.
class KafkaPartitioner {
 public:
  explicit KafkaPartitioner(KafkaBalancer balancer) : balancer_(balancer) {}

  // A partition in [0, partitions) for a message with `key` on `topic`; `partitions` > 0.
  int32_t Partition(std::string_view topic, std::string_view key, int32_t partitions);

 private:
  KafkaBalancer balancer_;
  std::mutex mu_;
  std::map<std::string, int32_t, std::less<>> next_;  // round robin position per topic
};

// A Kafka version text: four numbers for 0.x ("0.10.2.0"), three from 1.0 on ("2.8.1"). Empty
// means 0.10.2.0. Fails with "解析kafka的version错误:%w".
Error ParseKafkaVersion(const std::string& text, std::array<int, 4>* version);

}  // namespace tcd::mq::kafka
