#pragma once
// MQTT 3.1.1 packets as the client writes and reads them: encoders for what it sends, an
// incremental reader that cuts a byte stream into packets, and parsers for what it receives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/utils/errors.h"

namespace tcd::mq::mqtt {

enum PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the protocol can express.
constexpr size_t kMaxRemainingLength = 268435455;

struct ConnectOptions {
  std::string client_id;  // Empty: the broker assigns one (needs a clean session).
  std::optional<std::string> username;
  std::optional<std::string> password;
  uint16_t keep_alive_seconds = 60;
  bool clean_session = true;
};

std::string EncodeConnect(const ConnectOptions& options);

// A not retained PUBLISH at QoS 0 or 1. The topic must have passed CheckTopicName and the packet
// must fit the protocol's length (CheckPublishSize). A QoS 1 packet carries packet id 0 until
// SetPublishPacketId gives it one.
std::string EncodePublish(std::string_view topic, std::string_view payload, uint8_t qos = 0);
Error CheckTopicName(std::string_view topic);
Error CheckPublishSize(std::string_view topic, std::string_view payload, uint8_t qos = 0);
// On an encoded QoS 1 PUBLISH: its QoS, its packet id, and the DUP flag of a packet sent again.
uint8_t QosOfEncodedPublish(std::string_view packet);
void SetPublishPacketId(std::string& packet, uint16_t packet_id);
void SetPublishDup(std::string& packet);

std::string EncodeSubscribe(uint16_t packet_id, std::string_view filter, uint8_t qos);
std::string EncodeUnsubscribe(uint16_t packet_id, std::string_view filter);
// PUBACK, PUBREC, PUBREL or PUBCOMP for `packet_id`.
std::string EncodeAck(PacketType type, uint16_t packet_id);
std::string_view PingreqPacket();
std::string_view DisconnectPacket();

struct Packet {
  uint8_t header = 0;  // Type in the high nibble, flags in the low one.
  std::string body;    // Everything after the remaining length.

  PacketType type() const { return static_cast<PacketType>(header >> 4); }
  uint8_t flags() const { return header & 0x0f; }
};

// Cuts a byte stream into packets. Bytes go in as they arrive; Next gives the complete packets in
// order.
class PacketReader {
 public:
  // Packets whose remaining length exceeds `max_length` are an error as soon as their length is
  // read, before their bytes arrive.
  explicit PacketReader(size_t max_length = kMaxRemainingLength) : max_length_(max_length) {}
  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // A complete packet, or nothing when more bytes are needed; `err` is set when the stream is not
  // MQTT (a remaining length longer than four bytes) or a packet is longer than the limit.
  std::optional<Packet> Next(Error* err);
  size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  size_t max_length_;
  std::string buffer_;
  size_t consumed_ = 0;
};

// CONNACK: the return code (0 = accepted).
Error ParseConnack(const Packet& packet, uint8_t* return_code);
// A text for a refused connection's return code.
std::string ConnackText(uint8_t return_code);

struct IncomingPublish {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  uint16_t packet_id = 0;  // Only with QoS 1 and 2.
};
Error ParsePublish(const Packet& packet, IncomingPublish* out);

// SUBACK: the packet id and the granted QoS (0x80 = refused).
Error ParseSuback(const Packet& packet, uint16_t* packet_id, uint8_t* granted);
// PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK: the packet id.
Error ParsePacketId(const Packet& packet, uint16_t* packet_id);

// The topic of an encoded PUBLISH (for log lines about a message); empty for any other packet.
std::string_view TopicOfEncodedPublish(std::string_view packet);

}  // namespace tcd::mq::mqtt
