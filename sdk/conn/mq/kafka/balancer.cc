/*
 * Maps a message key to a partition by one of three hash rules or by a per-topic rotation, and
 * turns the version setting into four numbers. Only the rotation keeps state, guarded by mu_; the
 * hash rules depend on key and partition count alone.
 */
#include "sdk/conn/mq/kafka/balancer.h"

#include <zlib.h>

#include <regex>

#include "sdk/utils/format.h"

namespace tcd::mq::kafka {

KafkaBalancer ParseKafkaBalancer(std::string_view name) {
  if (name == "CRC32Balancer") return KafkaBalancer::kCRC32;
  if (name == "ReferenceHash") return KafkaBalancer::kReferenceHash;
  // Named after murmur2 but deployed configurations rely on its round-robin spreading.
  if (name == "Murmur2Balancer") return KafkaBalancer::kRoundRobin;
  return KafkaBalancer::kHash;
}

uint32_t Fnv1a32(std::string_view data) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : data) {
    // The unsigned byte matters: a sign-extended one would also flip the upper bits and move keys
    // to other partitions.
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

uint32_t Crc32Ieee(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

int32_t KafkaPartitioner::Partition(std::string_view topic, std::string_view key,
                                    int32_t partitions) {
  switch (balancer_) {
    case KafkaBalancer::kHash: {
      // Differs from kReferenceHash for hashes with the top bit set: 0xFFFFFFFB is -5, and with 4
      // partitions -5 % 4 is -1, giving 1, while masking gives 2147483643 % 4 = 3.
      int32_t p = static_cast<int32_t>(Fnv1a32(key)) % partitions;
      return p < 0 ? -p : p;
    }
    case KafkaBalancer::kCRC32:
      return static_cast<int32_t>(Crc32Ieee(key) % static_cast<uint32_t>(partitions));
    case KafkaBalancer::kReferenceHash:
      return (static_cast<int32_t>(Fnv1a32(key)) & 0x7fffffff) % partitions;
    case KafkaBalancer::kRoundRobin: {
      std::lock_guard lock(mu_);
      auto it = next_.find(topic);
      if (it == next_.end()) it = next_.emplace(std::string(topic), 0).first;
      // Also covers a partition count that has shrunk below the stored position.
      if (it->second >= partitions) it->second = 0;
      return it->second++;
    }
  }
  return 0;
}

Error ParseKafkaVersion(const std::string& text, std::array<int, 4>* version) {
  if (text.empty()) {
    *version = {0, 10, 2, 0};
    return {};
  }
  static const std::regex kLegacy(R"(^0\.(\d{1,6})\.(\d{1,6})\.(\d{1,6})$)");
  static const std::regex kModern(R"(^(\d{1,6})\.(\d{1,6})\.(\d{1,6})$)");
  std::smatch m;
  if (std::regex_match(text, m, kLegacy)) {
    *version = {0, std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
    return {};
  }
  // "2.8.1" becomes {2, 8, 1, 0}; "0.11.0" is refused because 0.x needs four numbers. Six digits
  // at most keep std::stoi in range.
  if (std::regex_match(text, m, kModern) && std::stoi(m[1]) > 0) {
    *version = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), 0};
    return {};
  }
  Error cause = Error::New(Sprintf("invalid version `%s`", text));
  return Error::Wrap(Sprintf("解析kafka的version错误:%w", cause), cause);
}

}  // namespace tcd::mq::kafka
