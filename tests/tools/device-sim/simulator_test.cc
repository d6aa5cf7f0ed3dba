/*
 * Checks the device simulator from outside. The frame text parsers and the CRC are called
 * directly; the other tests run a real Simulator and talk to it over loopback with SimClient. The
 * fixture sends the simulator's log lines into LogLines, so a test can follow one event twice, as
 * bytes on the socket and as a log line. Where the next step depends on something the socket does
 * not show, such as input that was ignored or a listener that is back, the test waits for the log
 * line first.
 */
#include "tools/device-sim/simulator.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/tools/device-sim/sim_client.h"

namespace tcd::device_sim {
namespace {

using testing::LogLines;
using testing::SimClient;

// Written out again here so that the check does not trust the code under test.
uint16_t ReferenceCrc(const std::string& b) {
  // CRC-16/MODBUS works from the lowest bit, so 0xA001 is the polynomial 0x8005 with its bits
  // reversed. For 01 03 02 00 7B the result is 0x67F8.
  uint16_t crc = 0xFFFF;
  for (unsigned char x : b) {
    crc ^= x;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

class SimulatorTest : public ::testing::Test {
 protected:
  // Returns void because gtest's ASSERT macros need a void function. No test sets a port; clients
  // ask sim_->port() after the start, which must then give a real one.
  void StartSim(SimulatorOptions options) {
    // Replaces any log callback the test has set. The lambda writes to log_, so log_ has to live
    // as long as the simulator does.
    options.log = [this](const std::string& line) { log_.Add(line); };
    sim_ = std::make_unique<Simulator>(std::move(options));
    ASSERT_TRUE(sim_->Start().ok());
    ASSERT_NE(sim_->port(), 0);
  }

  FrameSourceFactory Generator(const std::string& name, GeneratorOptions g = {}) {
    FrameSourceFactory f;
    // EXPECT rather than ASSERT, because this function returns a value.
    EXPECT_TRUE(MakeGeneratorFactory(name, g, &f).ok());
    return f;
  }

  // Declared before sim_ on purpose: members are destroyed in reverse order, so the simulator is
  // gone before the log its callback writes to.
  LogLines log_;
  std::unique_ptr<Simulator> sim_;
};

TEST(FrameTextTest, ParsesHexAndText) {
  Bytes b;
  ASSERT_TRUE(ParseFrameText("01 03 02 00 7B F8 67", &b).ok());
  EXPECT_EQ(b, (Bytes{0x01, 0x03, 0x02, 0x00, 0x7B, 0xF8, 0x67}));
  // The same `b` is used again, so a successful parse has to replace the old bytes, not append to
  // them.
  ASSERT_TRUE(ParseFrameText("0x01,0xfe 0A0B", &b).ok());
  EXPECT_EQ(b, (Bytes{0x01, 0xFE, 0x0A, 0x0B}));
  // The doubled backslashes are C++ escapes; the parser itself sees \r, \x00 and so on and has to
  // decode them.
  ASSERT_TRUE(ParseFrameText("text:a b\\r\\n\\t\\x00\\xFF\\\\", &b).ok());
  EXPECT_EQ(b, (Bytes{'a', ' ', 'b', '\r', '\n', '\t', 0x00, 0xFF, '\\'}));
  // Three kinds of bad input: a digit that is not hex, an odd number of digits, and \x with one
  // digit instead of two.
  EXPECT_FALSE(ParseFrameText("01 0G", &b).ok());
  EXPECT_FALSE(ParseFrameText("013", &b).ok());
  EXPECT_FALSE(ParseFrameText("text:\\x4", &b).ok());
}

TEST(FrameTextTest, ParsesResponseRules) {
  ResponseRule r;
  // The closing * only sets `prefix`; it adds no byte to the request. The next rule has no *, so
  // parsing into the same `r` must also clear the flag.
  ASSERT_TRUE(ParseResponseRule("01 03 * => 01 83 02 C0 F1", &r).ok());
  EXPECT_TRUE(r.prefix);
  EXPECT_EQ(r.request, (Bytes{0x01, 0x03}));
  EXPECT_EQ(r.response, (Bytes{0x01, 0x83, 0x02, 0xC0, 0xF1}));
  ASSERT_TRUE(ParseResponseRule("text:PING\\n => text:PONG\\n", &r).ok());
  EXPECT_FALSE(r.prefix);
  EXPECT_EQ(Str(r.request), "PING\n");
  EXPECT_EQ(Str(r.response), "PONG\n");
  EXPECT_FALSE(ParseResponseRule("01 03", &r).ok());
}

TEST(FrameTextTest, ModbusCrcOfKnownFrames) {
  const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  // The CRC is compared as a number. In a frame the low byte goes first, so 0x67F8 below appears
  // as F8 67.
  EXPECT_EQ(ModbusCrc16(request, sizeof request), 0xCDC5);
  const uint8_t answer[] = {0x01, 0x03, 0x02, 0x00, 0x7B};
  EXPECT_EQ(ModbusCrc16(answer, sizeof answer), 0x67F8);
}

TEST_F(SimulatorTest, LineGeneratorStreamsFramesToAClient) {
  SimulatorOptions o;
  o.source = Generator("line", {.device_id = "dev7"});
  o.rate = 100;
  StartSim(std::move(o));

  SimClient client(sim_->port());
  ASSERT_TRUE(client.connected());
  std::regex shape(R"(dev7,\d+\.\d,\d+\.\d\n)");
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    auto line = client.ReadLine();
    ASSERT_TRUE(line) << "frame " << i;
    EXPECT_TRUE(std::regex_match(*line, shape)) << *line;
    lines.push_back(*line);
  }
  // Neighbouring frames must differ, which shows that the generator moves its values on and does
  // not repeat one line.
  EXPECT_NE(lines[0], lines[1]);
  EXPECT_NE(lines[1], lines[2]);
  EXPECT_TRUE(log_.WaitFor("connect #1 from 127.0.0.1:"));
}

// The demo's command "SET,<device>,interval,<seconds>" changes how often the device sends; lines
// that are no such command, or carry no usable interval, change nothing.
TEST_F(SimulatorTest, TheIntervalCommandChangesTheSendingRate) {
  SimulatorOptions o;
  o.source = Generator("line", {.device_id = "dev1"});
  o.rate = 20;
  StartSim(std::move(o));
  SimClient client(sim_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.ReadLine());
  // The first line has an interval that is no number, the second sets something other than the
  // interval. Neither may slow the stream.
  ASSERT_TRUE(client.Send("SET,dev1,interval,abc\nSET,dev1,other,1\n"));
  EXPECT_TRUE(log_.WaitFor("interval 'abc' ignored"));
  ASSERT_TRUE(client.ReadLine());  // still streaming at 20 a second

  ASSERT_TRUE(client.Send("SET,dev1,interval,2\r\n"));
  EXPECT_TRUE(log_.WaitFor("command on #1: dev1 now sends every 2 s"));
  // Frames already on their way come at once; after them the frames are two seconds apart.
  auto next_after = [&client] {
    // Measures how long the client is blocked until the next line is complete.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.ReadLine());
    return std::chrono::steady_clock::now() - t0;
  };
  // At 20 frames a second the gap is 50 ms, so a read under 500 ms got a frame of the old rate. If
  // the command had no effect, the count reaches 40 after about two seconds and the test fails
  // instead of looping on.
  int at_once = 0;
  while (next_after() < std::chrono::milliseconds(500)) ASSERT_LT(++at_once, 40);
  // The loop ended with a frame that had just arrived, so this read spans a whole interval of 2 s;
  // 1500 ms leaves room for timing jitter.
  EXPECT_GE(next_after(), std::chrono::milliseconds(1500));
}

TEST_F(SimulatorTest, ModbusFramesCarryACorrectCrc) {
  SimulatorOptions o;
  o.source = Generator("modbus", {.unit_id = 5});
  o.rate = 100;
  StartSim(std::move(o));

  SimClient client(sim_->port());
  std::vector<std::string> frames;
  for (int i = 0; i < 3; ++i) {
    // Nine bytes: unit, function, byte count 4, four data bytes and two CRC bytes. The CRC covers
    // the first seven.
    auto f = client.Read(9);
    ASSERT_TRUE(f) << "frame " << i;
    EXPECT_EQ(f->substr(0, 3), std::string("\x05\x03\x04", 3));
    uint16_t crc = ReferenceCrc(f->substr(0, 7));
    EXPECT_EQ(static_cast<uint8_t>((*f)[7]), crc & 0xFF);
    EXPECT_EQ(static_cast<uint8_t>((*f)[8]), crc >> 8);
    frames.push_back(f->substr(3, 4));
  }
  EXPECT_NE(frames[0], frames[1]);
}

TEST_F(SimulatorTest, LengthFramesAnnounceTheirPayload) {
  SimulatorOptions o;
  o.source = Generator("length", {.device_id = "abc"});
  o.rate = 100;
  StartSim(std::move(o));

  SimClient client(sim_->port());
  for (int i = 0; i < 2; ++i) {
    auto head = client.Read(2);
    ASSERT_TRUE(head);
    // The length is big-endian. The casts to uint8_t keep a byte of 0x80 or more from turning
    // negative where char is signed.
    size_t len = static_cast<uint8_t>((*head)[0]) * 256u + static_cast<uint8_t>((*head)[1]);
    ASSERT_EQ(len, 8u + 3u);
    auto payload = client.Read(len);
    ASSERT_TRUE(payload);
    // The payload opens with a four-byte big-endian frame counter from 0. The explicit length 3 is
    // needed because a plain literal would end at its first zero byte.
    EXPECT_EQ(payload->substr(0, 4), std::string("\0\0\0", 3) + static_cast<char>(i));
    EXPECT_EQ(payload->substr(8), "abc");
  }
}

TEST_F(SimulatorTest, AnswersMatchingRequestsAndIgnoresOthers) {
  SimulatorOptions o;
  ResponseRule text, modbus;
  ASSERT_TRUE(ParseResponseRule("text:PING\\n => text:PONG\\n", &text).ok());
  ASSERT_TRUE(ParseResponseRule("01 03 * => 01 03 02 00 7B F8 67", &modbus).ok());
  o.responses = {text, modbus};
  StartSim(std::move(o));

  SimClient client(sim_->port());
  ASSERT_TRUE(client.Send("hello\n"));
  // TCP may join two sends into one read. Waiting here keeps "hello" from sharing its input with
  // the PING that follows.
  ASSERT_TRUE(log_.WaitFor("unmatched input on #1 ignored"));
  ASSERT_TRUE(client.Send("PING\n"));
  EXPECT_EQ(client.Read(5), "PONG\n");
  // The length 8 keeps the zero bytes; without it the string would stop after 01 03.
  ASSERT_TRUE(client.Send(std::string("\x01\x03\x00\x00\x00\x01\x84\x0A", 8)));
  EXPECT_EQ(client.Read(7), std::string("\x01\x03\x02\x00\x7B\xF8\x67", 7));
  EXPECT_TRUE(log_.WaitFor("response #1: 01 03 02 00 7B F8 67"));
}

TEST_F(SimulatorTest, DropClosesClientsAndNewOnesGetFramesAgain) {
  SimulatorOptions o;
  o.source = Generator("line");
  o.rate = 50;
  StartSim(std::move(o));

  SimClient first(sim_->port());
  ASSERT_TRUE(first.ReadLine());
  sim_->Drop();
  EXPECT_TRUE(first.WaitClosed());

  SimClient second(sim_->port());
  ASSERT_TRUE(second.connected());
  // Each connection plays its stream from the start.
  EXPECT_EQ(second.ReadLine(), "dev1,20.0,40.0\n");
}

TEST_F(SimulatorTest, PauseRefusesConnectionsUntilResume) {
  SimulatorOptions o;
  o.source = Generator("line");
  o.rate = 50;
  StartSim(std::move(o));

  SimClient first(sim_->port());
  ASSERT_TRUE(first.ReadLine());
  sim_->Pause();
  EXPECT_TRUE(first.WaitClosed());
  ASSERT_TRUE(log_.WaitFor("pause:"));
  // Tried only after the pause is logged and the first client has seen its connection close.
  EXPECT_FALSE(SimClient(sim_->port()).connected());

  sim_->Resume();
  ASSERT_TRUE(log_.WaitFor("resume: listening on"));
  SimClient second(sim_->port());
  ASSERT_TRUE(second.connected());
  EXPECT_TRUE(second.ReadLine());
}

TEST_F(SimulatorTest, DropAfterClosesEachConnectionAfterItsFrames) {
  SimulatorOptions o;
  // Two frames and a drop after three: the third line is "a" again, so the list has to wrap
  // around. The second round shows that frame count and list position start afresh with each
  // connection.
  o.source = MakeListFactory({Bytes{'a', '\n'}, Bytes{'b', '\n'}});
  o.rate = 100;
  o.drop_after = 3;
  StartSim(std::move(o));

  for (int round = 0; round < 2; ++round) {
    SimClient client(sim_->port());
    EXPECT_EQ(client.ReadLine(), "a\n");
    EXPECT_EQ(client.ReadLine(), "b\n");
    EXPECT_EQ(client.ReadLine(), "a\n");
    EXPECT_TRUE(client.WaitClosed());
  }
}

}  // namespace
}  // namespace tcd::device_sim
