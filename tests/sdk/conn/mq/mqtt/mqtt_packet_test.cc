#include "sdk/conn/mq/mqtt/mqtt_packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tcd::mq::mqtt {
namespace {

using namespace std::string_literals;

// Feeds `bytes` one at a time and collects the packets.
std::vector<Packet> ReadAll(const std::string& bytes, Error* err) {
  PacketReader reader;
  std::vector<Packet> out;
  for (char c : bytes) {
    reader.Append(std::string_view(&c, 1));
    while (std::optional<Packet> p = reader.Next(err)) out.push_back(*p);
    if (*err) break;
  }
  return out;
}

TEST(MqttPacketTest, ConnectCarriesTheSessionOptions) {
  ConnectOptions options;
  options.username = "u";
  options.password = "pw";
  options.keep_alive_seconds = 60;
  EXPECT_EQ(EncodeConnect(options),
            "\x10\x13\x00\x04MQTT\x04\xc2\x00\x3c\x00\x00\x00\x01u\x00\x02pw"s);
  EXPECT_EQ(EncodeConnect(ConnectOptions{}), "\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00"s);
}

// The remaining length takes one to four bytes; the packets cut from a byte stream are the ones
// that went in, whatever the size.
TEST(MqttPacketTest, PublishesOfEverySizeClassComeBackWhole) {
  std::string stream;
  std::vector<size_t> sizes = {0, 125, 126, 16381, 16382, 2097149, 2097150};
  for (size_t n : sizes) stream += EncodePublish("a/b", std::string(n, 'p'));
  EXPECT_EQ(stream.substr(0, 2), "\x30\x05"s);

  PacketReader reader;
  for (size_t at = 0; at < stream.size(); at += 4093) {
    reader.Append(std::string_view(stream).substr(at, 4093));
  }
  for (size_t n : sizes) {
    Error err;
    std::optional<Packet> p = reader.Next(&err);
    ASSERT_TRUE(p.has_value()) << n;
    IncomingPublish msg;
    ASSERT_TRUE(ParsePublish(*p, &msg).ok());
    EXPECT_EQ(msg.topic, "a/b");
    EXPECT_EQ(msg.payload.size(), n);
    EXPECT_EQ(msg.qos, 0);
  }
  Error err;
  EXPECT_FALSE(reader.Next(&err).has_value());
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(MqttPacketTest, BrokerPacketsAreParsed) {
  Error err;
  std::vector<Packet> packets = ReadAll(
      "\x20\x02\x00\x04"s              // CONNACK, bad user name or password
      "\x90\x03\x00\x07\x80"s          // SUBACK 7, refused
      "\xb0\x02\x01\x00"s              // UNSUBACK 256
      "\x32\x08\x00\x01t\x00\x09xyz"s  // PUBLISH QoS 1, id 9
      "\xd0\x00"s,                     // PINGRESP
      &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_EQ(packets.size(), 5u);
  uint8_t rc = 0;
  ASSERT_TRUE(ParseConnack(packets[0], &rc).ok());
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(ConnackText(rc), "MQTT 服务器拒绝连接(4): 用户名或密码错误");
  uint16_t id = 0;
  uint8_t granted = 0;
  ASSERT_TRUE(ParseSuback(packets[1], &id, &granted).ok());
  EXPECT_EQ(id, 7);
  EXPECT_EQ(granted, 0x80);
  ASSERT_TRUE(ParsePacketId(packets[2], &id).ok());
  EXPECT_EQ(id, 256);
  IncomingPublish msg;
  ASSERT_TRUE(ParsePublish(packets[3], &msg).ok());
  EXPECT_EQ(msg.qos, 1);
  EXPECT_EQ(msg.packet_id, 9);
  EXPECT_EQ(msg.topic, "t");
  EXPECT_EQ(msg.payload, "xyz");
  EXPECT_EQ(packets[4].type(), kPingresp);
}

TEST(MqttPacketTest, MalformedInputIsAnError) {
  Error err;
  ReadAll("\x30\xff\xff\xff\xff\x01"s, &err);
  EXPECT_EQ(err.Text(), "MQTT 报文长度无效");

  IncomingPublish msg;
  for (const std::string& bytes :
       {"\x30\x01\x00"s, "\x30\x03\x00\x05t"s, "\x36\x03\x00\x01t"s, "\x32\x04\x00\x01tx"s}) {
    Error read_err;
    std::vector<Packet> p = ReadAll(bytes, &read_err);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FALSE(ParsePublish(p[0], &msg).ok());
  }
  uint8_t rc = 0;
  EXPECT_FALSE(ParseConnack(Packet{0x20, "\x00"s}, &rc).ok());
}

// A reader with a limit takes a packet of exactly that length and refuses a longer one as soon as
// its length is known, without waiting for its bytes.
TEST(MqttPacketTest, PacketsOverTheReadersLimitAreRefusedFromTheirLength) {
  PacketReader reader(200);
  std::string at_limit = EncodePublish("t", std::string(200 - 3, 'x'));
  reader.Append(at_limit);
  Error err;
  std::optional<Packet> packet = reader.Next(&err);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->body.size(), 200u);
  EXPECT_TRUE(err.ok());

  reader.Append("\x30\xc9\x01"s);  // A PUBLISH of 201 bytes, none of them here yet.
  EXPECT_FALSE(reader.Next(&err).has_value());
  EXPECT_EQ(err.Text(), "MQTT 报文过长(201 字节, 上限 200 字节)");
}

TEST(MqttPacketTest, TopicNames) {
  for (const std::string& ok : {"data/p1/t1/d1"s, "数据/x"s, "/"s, "a//b"s}) {
    EXPECT_TRUE(CheckTopicName(ok).ok()) << ok;
  }
  for (const std::string& bad :
       {""s, "a/+/b"s, "a/#"s, "a\0b"s, "a\xff"s, "\xc0\xaf"s, std::string(65536, 'a')}) {
    EXPECT_FALSE(CheckTopicName(bad).ok()) << bad.substr(0, 10);
  }
  EXPECT_EQ(TopicOfEncodedPublish(EncodePublish("x/y", std::string(300, 'p'))), "x/y");
  EXPECT_EQ(TopicOfEncodedPublish(std::string(PingreqPacket())), "");
}

// A QoS 1 PUBLISH is read back with its QoS and the packet id it was given; marking it as sent
// again sets DUP and nothing else.
TEST(MqttPacketTest, QosOnePublishCarriesItsPacketIdAndDup) {
  for (size_t n : {0, 3, 200}) {
    const std::string payload(n, 'p');
    std::string packet = EncodePublish("a/b", payload, 1);
    EXPECT_EQ(static_cast<uint8_t>(packet[0]), 0x32);
    EXPECT_EQ(QosOfEncodedPublish(packet), 1);
    SetPublishPacketId(packet, 0x1234);
    SetPublishDup(packet);
    EXPECT_EQ(static_cast<uint8_t>(packet[0]), 0x3a);
    PacketReader reader;
    reader.Append(packet);
    Error err;
    std::optional<Packet> p = reader.Next(&err);
    ASSERT_TRUE(p) << err.Text();
    IncomingPublish msg;
    ASSERT_TRUE(ParsePublish(*p, &msg).ok());
    EXPECT_EQ(msg.topic, "a/b");
    EXPECT_EQ(msg.payload, payload);
    EXPECT_EQ(msg.qos, 1);
    EXPECT_EQ(msg.packet_id, 0x1234);
    EXPECT_EQ(TopicOfEncodedPublish(packet), "a/b");
  }
  // QoS 0 has no packet id to set and no DUP.
  std::string plain = EncodePublish("a/b", "x");
  const std::string before = plain;
  SetPublishPacketId(plain, 7);
  SetPublishDup(plain);
  EXPECT_EQ(plain, before);
  EXPECT_EQ(QosOfEncodedPublish(plain), 0);
}

TEST(MqttPacketTest, ControlPackets) {
  EXPECT_EQ(EncodeSubscribe(1, "a/#", 0),
            "\x82\x08\x00\x01\x00\x03"
            "a/#\x00"s);
  EXPECT_EQ(EncodeUnsubscribe(2, "a"),
            "\xa2\x05\x00\x02\x00\x01"
            "a"s);
  EXPECT_EQ(EncodeAck(kPuback, 0x0102), "\x40\x02\x01\x02"s);
  EXPECT_EQ(EncodeAck(kPubrel, 3), "\x62\x02\x00\x03"s);
  EXPECT_EQ(PingreqPacket(), "\xc0\x00"s);
  EXPECT_EQ(DisconnectPacket(), "\xe0\x00"s);
}

}  // namespace
}  // namespace tcd::mq::mqtt
