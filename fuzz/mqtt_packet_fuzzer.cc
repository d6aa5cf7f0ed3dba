// Any bytes as a broker's stream to the MQTT client's packet reader. The packets must not depend
// on how the stream was cut, and a QoS 0 PUBLISH that parses must encode back to its own body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "sdk/conn/mq/mqtt/mqtt_packet.h"

using tcd::fuzz::Require;
namespace mqtt = tcd::mq::mqtt;

namespace {

std::vector<mqtt::Packet> ReadInChunks(std::string_view stream, size_t chunk, bool* failed) {
  mqtt::PacketReader reader;
  std::vector<mqtt::Packet> packets;
  *failed = false;
  for (size_t at = 0; at < stream.size() && !*failed; at += chunk) {
    reader.Append(stream.substr(at, chunk));
    tcd::Error err;
    while (std::optional<mqtt::Packet> p = reader.Next(&err)) packets.push_back(std::move(*p));
    *failed = static_cast<bool>(err);
  }
  return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size of the second reading.
  const size_t chunk = 1 + data[0] % 7;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool failed_whole = false;
  bool failed_chunked = false;
  std::vector<mqtt::Packet> whole = ReadInChunks(stream, stream.size() + 1, &failed_whole);
  std::vector<mqtt::Packet> chunked = ReadInChunks(stream, chunk, &failed_chunked);
  Require(failed_whole == failed_chunked);
  Require(whole.size() == chunked.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    Require(whole[i].header == chunked[i].header && whole[i].body == chunked[i].body);
    const mqtt::Packet& p = whole[i];
    mqtt::IncomingPublish msg;
    if (p.type() == mqtt::kPublish && mqtt::ParsePublish(p, &msg).ok() && msg.qos == 0) {
      std::string again = mqtt::EncodePublish(msg.topic, msg.payload);
      Require(again.size() >= p.body.size() &&
              again.compare(again.size() - p.body.size(), std::string::npos, p.body) == 0);
    }
    uint16_t id = 0;
    uint8_t code = 0;
    (void)mqtt::ParseSuback(p, &id, &code);
    (void)mqtt::ParsePacketId(p, &id);
    (void)mqtt::ParseConnack(p, &code);
  }
  return 0;
}
