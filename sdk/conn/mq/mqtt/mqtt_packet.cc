/*
 * Builds outgoing MQTT packets as ready-to-send strings and parses incoming ones out of a byte
 * stream. Encoders assemble a body and prefix it with the type, flags and length;
 * PacketReader::Next cuts its buffer back into Packet values, which the Parse functions then check
 * and unpack. An encoded PUBLISH with QoS above 0 starts with a zero packet id, so
 * SetPublishPacketId and SetPublishDup can patch the finished bytes in place without encoding
 * again. CheckTopicName and CheckPublishSize are separate from EncodePublish, which does no
 * checking itself.
 */
#include "sdk/conn/mq/mqtt/mqtt_packet.h"

#include "sdk/utils/format.h"
#include "sdk/utils/json/json_text.h"

namespace tcd::mq::mqtt {
namespace {

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 321 becomes
// 0xC1 (65 + 0x80), 0x02. The do-while makes zero still produce one byte.
void AppendRemainingLength(std::string& out, size_t n) {
  do {
    auto byte = static_cast<uint8_t>(n % 128);
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (n > 0);
}

// Must agree with AppendRemainingLength, as the encoders reserve space from it: 127 takes one
// byte, 128 two.
size_t RemainingLengthSize(size_t n) {
  size_t size = 1;
  while (n >= 128) {
    n /= 128;
    ++size;
  }
  return size;
}

// High byte first, the order MQTT uses for its integers.
void AppendU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void AppendString(std::string& out, std::string_view s) {
  AppendU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

std::string WithFixedHeader(uint8_t header, std::string_view body) {
  std::string out;
  out.reserve(1 + RemainingLengthSize(body.size()) + body.size());
  out.push_back(static_cast<char>(header));
  AppendRemainingLength(out, body.size());
  out.append(body);
  return out;
}

// Reads a two-byte length-prefixed field at `*at`.
bool ReadU16(std::string_view body, size_t* at, uint16_t* v) {
  // Requires `*at <= body.size()`; otherwise the unsigned subtraction would wrap and the check
  // would pass.
  if (body.size() - *at < 2) return false;
  *v = static_cast<uint16_t>((static_cast<uint8_t>(body[*at]) << 8) |
                             static_cast<uint8_t>(body[*at + 1]));
  *at += 2;
  return true;
}

// On a short body `*out` is untouched, but `*at` may already be past the length prefix.
bool ReadString(std::string_view body, size_t* at, std::string* out) {
  uint16_t n = 0;
  if (!ReadU16(body, at, &n) || body.size() - *at < n) return false;
  out->assign(body.substr(*at, n));
  *at += n;
  return true;
}

Error Malformed(const Packet& packet) {
  return Error::New(Sprintf("MQTT 报文格式错误(类型 %d)", static_cast<int>(packet.type())));
}

}  // namespace

std::string EncodeConnect(const ConnectOptions& options) {
  std::string body;
  AppendString(body, "MQTT");
  body.push_back(4);  // Protocol level of 3.1.1.
  // The flags announce which optional fields follow, so they must match the appends below, whose
  // order is fixed: client id, username, password.
  uint8_t flags = 0;
  if (options.clean_session) flags |= 0x02;
  if (options.password) flags |= 0x40;
  if (options.username) flags |= 0x80;
  body.push_back(static_cast<char>(flags));
  AppendU16(body, options.keep_alive_seconds);
  AppendString(body, options.client_id);
  if (options.username) AppendString(body, *options.username);
  if (options.password) AppendString(body, *options.password);
  return WithFixedHeader(kConnect << 4, body);
}

// Checks a name to publish to, not a filter, so the wildcards are refused along with NUL.
Error CheckTopicName(std::string_view topic) {
  if (topic.empty() || topic.size() > 65535) {
    return Error::New(Sprintf("MQTT 主题无效(长度 %d)", topic.size()));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(topic.data());
  for (size_t i = 0; i < topic.size();) {
    if (p[i] == 0 || p[i] == '+' || p[i] == '#') {
      return Error::New(Sprintf("MQTT 主题无效: %s", topic));
    }
    size_t n = Utf8SequenceLength(p + i, topic.size() - i);
    if (n == 0) return Error::New(Sprintf("MQTT 主题不是有效的 UTF-8: %q", topic));
    // Steps by whole sequences, so each test above looks at the first byte of a character.
    i += n;
  }
  return Error();
}

Error CheckPublishSize(std::string_view topic, std::string_view payload, uint8_t qos) {
  // The same sum as `remaining` in EncodePublish: two bytes of topic length, the topic, two bytes
  // of packet id when QoS is above 0, and the payload.
  if (2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size() > kMaxRemainingLength) {
    return Error::New(Sprintf("MQTT 消息过大(%d 字节)", payload.size()));
  }
  return Error();
}

// Topic "a/b", payload "hi" and QoS 1 give a remaining length of 2 + 3 + 2 + 2 = 9 and a first
// byte of 0x32.
std::string EncodePublish(std::string_view topic, std::string_view payload, uint8_t qos) {
  const size_t id_size = qos > 0 ? 2 : 0;
  const size_t remaining = 2 + topic.size() + id_size + payload.size();
  std::string out;
  out.reserve(1 + RemainingLengthSize(remaining) + remaining);
  out.push_back(static_cast<char>((kPublish << 4) | ((qos & 0x03) << 1)));
  AppendRemainingLength(out, remaining);
  AppendString(out, topic);
  // Holds the place of the packet id until SetPublishPacketId fills it in; QoS 0 has no such
  // field.
  out.append(id_size, '\0');
  out.append(payload);
  return out;
}

std::string EncodeSubscribe(uint16_t packet_id, std::string_view filter, uint8_t qos) {
  std::string body;
  AppendU16(body, packet_id);
  AppendString(body, filter);
  body.push_back(static_cast<char>(qos));
  // MQTT requires the low header bits to be 0010 for SUBSCRIBE, as for UNSUBSCRIBE and PUBREL
  // below.
  return WithFixedHeader((kSubscribe << 4) | 0x02, body);
}

std::string EncodeUnsubscribe(uint16_t packet_id, std::string_view filter) {
  std::string body;
  AppendU16(body, packet_id);
  AppendString(body, filter);
  return WithFixedHeader((kUnsubscribe << 4) | 0x02, body);
}

std::string EncodeAck(PacketType type, uint16_t packet_id) {
  std::string body;
  AppendU16(body, packet_id);
  return WithFixedHeader((type << 4) | (type == kPubrel ? 0x02 : 0), body);
}

// The explicit length is needed because the second byte is NUL, which would otherwise end the
// literal.
std::string_view PingreqPacket() { return std::string_view("\xc0\x00", 2); }
std::string_view DisconnectPacket() { return std::string_view("\xe0\x00", 2); }

// An empty result with `*err` unset means more bytes are needed. On an error nothing is consumed,
// so a further call meets the same bytes again.
std::optional<Packet> PacketReader::Next(Error* err) {
  std::string_view data(buffer_);
  data.remove_prefix(consumed_);
  size_t length = 0;
  size_t at = 1;
  for (int shift = 0;; shift += 7, ++at) {
    if (at >= data.size()) return std::nullopt;
    // The length field has at most four bytes, at offsets 1 to 4; reaching a fifth means the
    // fourth still had its continuation bit set.
    if (at > 4) {
      *err = Error::New("MQTT 报文长度无效");
      return std::nullopt;
    }
    auto byte = static_cast<uint8_t>(data[at]);
    length |= static_cast<size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  ++at;
  // Tested before waiting for the body, so an oversized packet is refused as soon as its length is
  // known.
  if (length > max_length_) {
    *err = Error::New(Sprintf("MQTT 报文过长(%d 字节, 上限 %d 字节)", length, max_length_));
    return std::nullopt;
  }
  if (data.size() - at < length) return std::nullopt;
  Packet packet;
  packet.header = static_cast<uint8_t>(data[0]);
  // Copies the body, since the compaction below invalidates `data`.
  packet.body.assign(data.substr(at, length));
  consumed_ += at + length;
  // Compact once the consumed part dominates, so the buffer does not grow with the stream.
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > 65536 && consumed_ * 2 > buffer_.size()) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  return packet;
}

// The first body byte, the session-present flag, is not reported.
Error ParseConnack(const Packet& packet, uint8_t* return_code) {
  if (packet.type() != kConnack || packet.body.size() != 2) return Malformed(packet);
  *return_code = static_cast<uint8_t>(packet.body[1]);
  return Error();
}

std::string ConnackText(uint8_t return_code) {
  const char* text = "未知原因";
  switch (return_code) {
    case 1:
      text = "不支持的协议版本";
      break;
    case 2:
      text = "客户端标识被拒绝";
      break;
    case 3:
      text = "服务不可用";
      break;
    case 4:
      text = "用户名或密码错误";
      break;
    case 5:
      text = "未授权";
      break;
  }
  return Sprintf("MQTT 服务器拒绝连接(%d): %s", static_cast<int>(return_code), text);
}

Error ParsePublish(const Packet& packet, IncomingPublish* out) {
  if (packet.type() != kPublish) return Malformed(packet);
  out->qos = (packet.flags() >> 1) & 0x03;
  // QoS has two bits, but MQTT allows only 0 to 2.
  if (out->qos == 3) return Malformed(packet);
  size_t at = 0;
  if (!ReadString(packet.body, &at, &out->topic)) return Malformed(packet);
  out->packet_id = 0;
  if (out->qos > 0 && !ReadU16(packet.body, &at, &out->packet_id)) return Malformed(packet);
  // The payload has no length of its own: it is whatever remains, possibly nothing.
  out->payload.assign(packet.body, at);
  return Error();
}

// Reads just the first return code, which suffices for EncodeSubscribe's single filter. The code
// is passed on unjudged; 0x80 is MQTT's value for a refused subscription.
Error ParseSuback(const Packet& packet, uint16_t* packet_id, uint8_t* granted) {
  size_t at = 0;
  if (packet.type() != kSuback || !ReadU16(packet.body, &at, packet_id) ||
      at >= packet.body.size()) {
    return Malformed(packet);
  }
  *granted = static_cast<uint8_t>(packet.body[at]);
  return Error();
}

// Does not look at the packet type, so the caller must have chosen by it already.
Error ParsePacketId(const Packet& packet, uint16_t* packet_id) {
  size_t at = 0;
  if (packet.body.size() != 2 || !ReadU16(packet.body, &at, packet_id)) return Malformed(packet);
  return Error();
}

uint8_t QosOfEncodedPublish(std::string_view packet) {
  if (packet.empty() || (static_cast<uint8_t>(packet[0]) >> 4) != kPublish) return 0;
  return (static_cast<uint8_t>(packet[0]) >> 1) & 0x03;
}

// Leaves the packet unchanged if it is not a PUBLISH, has QoS 0 or has no readable topic.
void SetPublishPacketId(std::string& packet, uint16_t packet_id) {
  std::string_view topic = TopicOfEncodedPublish(packet);
  if (QosOfEncodedPublish(packet) == 0 || topic.empty()) return;
  // The id directly follows the topic. For a three-byte topic and a one-byte length field, the
  // topic starts at 4 and the id is at 7.
  const size_t at = static_cast<size_t>(topic.data() - packet.data()) + topic.size();
  if (at + 2 > packet.size()) return;
  packet[at] = static_cast<char>(packet_id >> 8);
  packet[at + 1] = static_cast<char>(packet_id & 0xff);
}

void SetPublishDup(std::string& packet) {
  // DUP marks a redelivery and must stay clear at QoS 0.
  if (QosOfEncodedPublish(packet) > 0) packet[0] = static_cast<char>(packet[0] | 0x08);
}

// The result points into `packet`, so it lasts only as long as those bytes do.
std::string_view TopicOfEncodedPublish(std::string_view packet) {
  if (packet.empty() || (static_cast<uint8_t>(packet[0]) >> 4) != kPublish) return {};
  size_t at = 1;
  while (at < packet.size() && (static_cast<uint8_t>(packet[at]) & 0x80) != 0) ++at;
  // Steps over the last length byte and can land one past the end, which is why `at` is checked
  // before ReadU16 subtracts it.
  ++at;
  uint16_t n = 0;
  if (at > packet.size() || !ReadU16(packet, &at, &n) || packet.size() - at < n) return {};
  return packet.substr(at, n);
}

}  // namespace tcd::mq::mqtt
