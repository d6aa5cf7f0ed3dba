/*
 * Feeds captured bytes to RunReplay and checks what a run leaves behind: the report in out_, the
 * driver's log in log_ and the counters in summary_. ReplayTest points the process-wide logger at
 * log_ during a test and takes its input from testdata; ModbusExampleTest adds binary frames,
 * shipped examples and handlers changed in the test. Several tests replay one capture whole and
 * then in small reads, since the way the bytes are cut into reads must not change the outcome. The
 * last tests cover the hex parser and the built command.
 */
#include "tools/replay/replay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace tcd::replay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives "" for a missing file, so a wrong test data name shows up as a failing replay and not as a
// read error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TestData(const std::string& name) {
  return std::string(TCD_SOURCE_DIR) + "/tests/tools/replay/testdata/" + name;
}

// Moves on by one character after a hit, so overlapping hits count: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages of the driver go to log_, so that tests can check them apart from the report.
    logger::LogSettings settings;
    settings.format = "text";
    logger::InitLogger(settings, StreamLogWriter(log_));
  }
  // The process logger must not outlive the stream it writes to.
  void TearDown() override {
    logger::LogSettings settings;
    settings.output = "stderr";
    logger::InitLogger(settings);
  }

  // Only the configuration and the chunk size vary; the capture is the same in each call. A chunk
  // of 0 feeds it in one piece. The report is appended to out_, so a test that runs twice has to
  // clear it in between. Returns RunReplay's exit code.
  int Run(const std::string& config, size_t chunk = 0) {
    ReplayOptions options;
    options.config_text = ReadText(TestData(config));
    std::string capture = ReadText(TestData("line.capture"));
    options.capture.assign(capture.begin(), capture.end());
    options.chunk = chunk;
    return RunReplay(options, out_, &summary_);
  }

  std::ostringstream out_;
  std::ostringstream log_;
  ReplaySummary summary_;
};

// The closing space ends the topic, so a device such as dev-10 would not be counted.
constexpr char kTopic[] = "publish data/plant/meter/dev-1 ";

TEST_F(ReplayTest, PrintsPacketsRecordsAndPublishedPoints) {
  ASSERT_EQ(Run("line.json"), 0) << out_.str();
  const std::string out = out_.str();
  EXPECT_EQ(summary_.packets, 2);
  EXPECT_EQ(summary_.points, 2);
  EXPECT_THAT(out, HasSubstr("packet 1 (7 bytes): 4d 31 2c 32 31 2e 35\n"));
  EXPECT_THAT(out, HasSubstr("packet 2 (5 bytes): 4d 31 2c 32 32\n"));
  EXPECT_THAT(
      out, HasSubstr("record {\"id\":\"M1\",\"time\":1700000000000,\"values\":{\"temp\":21.5}}"));
  EXPECT_THAT(out, Not(HasSubstr("packet 3")));
  EXPECT_EQ(Count(out, kTopic), 2u);
  // The published JSON is the driver's own: converted values under the tag ids.
  size_t first = out.find(kTopic);
  // Starts one character behind the first hit; from the same place it would find that one again.
  size_t second = out.find(kTopic, first + 1);
  std::string p1 = out.substr(first, out.find('\n', first) - first);
  std::string p2 = out.substr(second, out.find('\n', second) - second);
  EXPECT_THAT(p1, HasSubstr("\"temp\":21.5")) << p1;
  EXPECT_THAT(p2, HasSubstr("\"temp\":22")) << p2;
  EXPECT_THAT(p1, HasSubstr("1700000000000")) << p1;
  // The first point has to stand between the two packets: each packet is parsed and published
  // before the next one is cut.
  EXPECT_LT(out.find("packet 1"), first);
  EXPECT_LT(first, out.find("packet 2"));
  EXPECT_THAT(out, HasSubstr("end of stream: empty packet"));
}

TEST_F(ReplayTest, SmallReadsGiveTheSamePoints) {
  ASSERT_EQ(Run("line.json"), 0);
  std::string whole = out_.str();
  // Without this the second report would follow the first in the same stream. The counters need no
  // reset: they are 2 again after the second run, not 4.
  out_.str("");
  // With reads of 3 bytes the 7-byte packet needs at least three of them, so the split handler has
  // to wait for the rest.
  ASSERT_EQ(Run("line.json", 3), 0);
  std::string chunked = out_.str();
  EXPECT_EQ(summary_.packets, 2);
  EXPECT_EQ(summary_.points, 2);
  // Keeps the packet and publish lines only, as other report lines may depend on how the stream
  // was cut into reads.
  auto publishes = [](const std::string& text) {
    std::string lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.find("publish ") != std::string::npos || line.find("packet ") == 0) lines += line;
    return lines;
  };
  EXPECT_EQ(publishes(chunked), publishes(whole));
}

TEST_F(ReplayTest, ScriptErrorShowsItsLine) {
  // An error in the parse handler does not end the replay: the exit code is still 0, and both
  // packets are tried and counted as errors.
  ASSERT_EQ(Run("throwing.json"), 0) << out_.str();
  const std::string out = out_.str();
  EXPECT_EQ(summary_.script_errors, 2);
  EXPECT_EQ(summary_.points, 0);
  EXPECT_THAT(out, HasSubstr("parse error: "));
  EXPECT_THAT(out, HasSubstr("bad line M1"));
  // The throw is on the fourth line of the parse handler.
  EXPECT_THAT(out, HasSubstr("parse error: Error: bad line M1 at parseHandler:4:3")) << out;
  // The driver logs the failure as well; the Chinese text says that running the data processing
  // script failed.
  EXPECT_THAT(log_.str(), HasSubstr("执行数据处理脚本失败"));
}

TEST_F(ReplayTest, UnknownDeviceIsWarnedByTheDriver) {
  ReplayOptions options;
  options.config_text = ReadText(TestData("line.json"));
  // Built by hand because Run() has a fixed capture. M2 is no device of line.json, which the
  // driver's warning below says in Chinese; the run still ends with 0.
  std::string capture = "M2,1\n";
  options.capture.assign(capture.begin(), capture.end());
  ASSERT_EQ(RunReplay(options, out_, &summary_), 0);
  EXPECT_EQ(summary_.points, 0);
  EXPECT_THAT(out_.str(), HasSubstr("no points"));
  EXPECT_THAT(log_.str(), HasSubstr("未找到自定义标识为 'M2' 的设备"));
}

TEST_F(ReplayTest, BrokenScriptOrConfigurationFails) {
  // Here the exit code is 1, unlike for an error thrown while parsing a packet. The other cases
  // are a `tables` that is no list and the name of a table that does not exist.
  EXPECT_EQ(Run("broken.json"), 1);
  EXPECT_THAT(out_.str(), HasSubstr("error: "));
  ReplayOptions options;
  options.config_text = "{\"tables\": 5}";
  EXPECT_EQ(RunReplay(options, out_), 1);
  options.config_text = ReadText(TestData("line.json"));
  options.table = "nope";
  EXPECT_EQ(RunReplay(options, out_), 1);
}

// CRC-16/MODBUS, low byte first, appended.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> frame) {
  // Works on its own copy of the frame. 01 03 02 00 7B, for example, gets F8 67 appended.
  uint16_t crc = 0xffff;
  for (uint8_t b : frame) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xa001 : crc >> 1;
  }
  frame.push_back(static_cast<uint8_t>(crc & 0xff));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

class ModbusExampleTest : public ReplayTest {
 protected:
  // Clears the old report first, so a test can call it in a loop. log_ is not cleared and collects
  // the messages of all runs.
  int RunModbus(const std::string& config_text, const std::vector<uint8_t>& capture, size_t chunk) {
    out_.str("");
    ReplayOptions options;
    options.config_text = config_text;
    options.capture = capture;
    options.chunk = chunk;
    return RunReplay(options, out_, &summary_);
  }
  // Cuts each record line before its "time", so that the clock cannot make two runs differ. The
  // values stand behind the time and are cut off too: comparing two results covers the number,
  // order and ids of the records, not their values.
  static std::string Records(const std::string& report) {
    std::string records;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  record ", 0) == 0) records += line.substr(0, line.find("\"time\"")) + "\n";
    }
    return records;
  }
  // Tests that need another handler parse this text and change their own copy.
  const std::string config_ =
      ReadText(std::string(TCD_SOURCE_DIR) + "/examples/modbus-binary/instance.json");
};

// The shipped Modbus example cuts every frame behind noise, whether the bytes come at once or in
// reads of any size up to a frame's length, and its parse handler has its data contexts.
TEST_F(ModbusExampleTest, FramesBehindNoiseAreCutAtOnceInEveryChunkSize) {
  const std::vector<uint8_t> first = WithCrc({0x01, 0x03, 0x04, 0x00, 0xe6, 0x01, 0xa4});
  const std::vector<uint8_t> second = WithCrc({0x01, 0x03, 0x04, 0x00, 0xe7, 0x01, 0xa5});
  // An 8-byte frame with function 6 behind two 9-byte ones with function 3. It has to be cut as a
  // packet but gives no record, hence 3 packets and 2 records below.
  const std::vector<uint8_t> echo = WithCrc({0x01, 0x06, 0x00, 0x01, 0x00, 0x01});
  // Two bytes of noise in front, 2 + 9 + 9 + 8 = 28 bytes in all.
  std::vector<uint8_t> capture = {0xff, 0xff};
  for (const auto* f : {&first, &second, &echo})
    capture.insert(capture.end(), f->begin(), f->end());

  ASSERT_EQ(RunModbus(config_, capture, 0), 0) << out_.str();
  EXPECT_EQ(summary_.packets, 3) << out_.str();
  EXPECT_EQ(summary_.script_errors, 0) << out_.str() << log_.str();
  EXPECT_EQ(summary_.unconsumed, 0u);
  const std::string whole = Records(out_.str());
  EXPECT_EQ(Count(whole, "  record "), 2) << out_.str();
  EXPECT_THAT(out_.str(), Not(HasSubstr("note: at stream offset")));
  // From single bytes up to 9, the length of the first frame, so that read borders fall at
  // different places in the noise and the frames.
  for (size_t chunk = 1; chunk <= first.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    ASSERT_EQ(RunModbus(config_, capture, chunk), 0);
    EXPECT_EQ(Records(out_.str()), whole);
    EXPECT_EQ(summary_.unconsumed, 0u);
  }
}

// The binary example's capture (noise, a broken CRC, a stray header) gives the same four records
// fed whole and in reads of every size up to a frame's length, and leaves nothing unconsumed.
TEST_F(ModbusExampleTest, BinaryLengthExampleCutsItsCaptureTheSameInEveryChunkSize) {
  const std::string dir = std::string(TCD_SOURCE_DIR) + "/examples/binary-length/";
  const std::string config = ReadText(dir + "instance.json");
  std::vector<uint8_t> capture;
  // ParseHex returns something that tests as true on an error, so false means that the text was
  // read.
  ASSERT_FALSE(ParseHex(ReadText(dir + "capture.hex"), &capture));
  ASSERT_EQ(RunModbus(config, capture, 0), 0) << out_.str();
  const std::string whole = Records(out_.str());
  // Fixes the number for the whole capture first; otherwise the loop below could compare empty
  // results and still pass.
  EXPECT_EQ(Count(whole, "  record "), 4) << out_.str();
  EXPECT_THAT(whole, HasSubstr(R"("id":"3")"));
  EXPECT_EQ(summary_.script_errors, 0) << log_.str();
  EXPECT_EQ(summary_.points, 4) << log_.str();
  EXPECT_EQ(summary_.unconsumed, 0u);
  for (size_t chunk = 1; chunk <= 22; ++chunk) {
    SCOPED_TRACE(chunk);
    ASSERT_EQ(RunModbus(config, capture, chunk), 0);
    EXPECT_EQ(Records(out_.str()), whole);
    EXPECT_EQ(summary_.unconsumed, 0u);
  }
}

// A split handler that drops noise one byte at a time stalls after a drop while a whole frame
// sits in the buffer: fed at once, noise of two bytes and a frame give no packet (the rest is
// offered once more at the end of the stream, and dropped from again). The replay says so once,
// with the offset, and counts the bytes left.
TEST_F(ModbusExampleTest, ADropThatLeavesAPacketWaitingIsPointedOut) {
  nlohmann::json config = nlohmann::json::parse(config_);
  config["tables"][0]["device"]["settings"]["splitHandler"] = R"(function handler(client, data) {
  if (data.length < 2) return null;
  if (data[1] !== 0x03) return {drop: 1};
  if (data.length < 9) return null;
  return {package: {start: 0, length: 9, next: 9}};
})";
  // The stream has 11 bytes. The first call sees ff at index 1 and drops one byte, leaving 10. At
  // the end of the stream the handler is called again, sees 01 there and drops another, leaving
  // the 9 bytes of the frame. That second drop is at offset 1, which is the offset in the note.
  std::vector<uint8_t> capture = {0xff, 0xff};
  const std::vector<uint8_t> frame = WithCrc({0x01, 0x03, 0x04, 0x00, 0xe6, 0x01, 0xa4});
  capture.insert(capture.end(), frame.begin(), frame.end());
  ASSERT_EQ(RunModbus(config.dump(), capture, 0), 0) << out_.str();
  EXPECT_EQ(summary_.packets, 0);
  EXPECT_EQ(summary_.unconsumed, 9u);
  EXPECT_THAT(out_.str(), HasSubstr("note: at stream offset 1 the split handler dropped 1 bytes "
                                    "and left 9 from which it would cut a packet at once"));
  EXPECT_THAT(out_.str(), HasSubstr(", 9 bytes left unconsumed\n"));
  // The first drop gets no note: from the 10 bytes it left, the handler would not cut a packet but
  // drop again.
  EXPECT_EQ(Count(out_.str(), "note: at stream offset"), 1);
}

// Results the driver reads as "wait for more bytes" only because of their shape, and results it
// reads as meant.
TEST(SplitShapeWarningTest, NamesWhatMakesAResultNoResult) {
  using entity::AnyValue;
  // Builds {package: {start, length, next}}, the shape the driver reads as a packet.
  auto package = [](AnyValue start, AnyValue length, AnyValue next) {
    return AnyValue(AnyValue::Map{
        {"package",
         AnyValue(AnyValue::Map{{"start", start}, {"length", length}, {"next", next}})}});
  };
  // An empty `warning` means that the result is taken as meant.
  struct Case {
    AnyValue result;
    const char* warning;
  };
  // The accepted results are no value at all, a drop of 0, a packet behind two bytes of noise (2 +
  // 9 = 11 for next), and a start given as the text "2", which counts as a number.
  const Case cases[] = {
      {AnyValue(AnyValue::Map{{"start", 0.0}, {"length", 9.0}, {"next", 9.0}}),
       "\"start\" stands outside \"package\": write {package: {start, length, next}}"},
      {AnyValue(AnyValue::Map{{"drop", -1.0}}),
       "\"drop\" is -1: only a drop above 0 discards bytes"},
      {package(0.0, 0.0, 9.0),
       "package.length is 0: start must be 0 or more, length and next 1 or more"},
      {package(0.0, 9.0, 0.0),
       "package.next is 0: start must be 0 or more, length and next 1 or more"},
      {package(-1.0, 9.0, 9.0),
       "package.start is -1: start must be 0 or more, length and next 1 or more"},
      {AnyValue(
           AnyValue::Map{{"package", AnyValue(AnyValue::Map{{"start", 0.0}, {"length", 9.0}})}}),
       "package.next is missing or not a number"},
      // Meant as they read.
      {AnyValue(), ""},
      {AnyValue(AnyValue::Map{{"drop", 0.0}}), ""},
      {package(2.0, 9.0, 11.0), ""},
      {package(AnyValue("2"), 9.0, 11.0), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitShapeWarning(c.result), c.warning);
}

// The replay shows such a result once, with its offset, and goes on as the driver does.
TEST_F(ModbusExampleTest, AResultThatIsNoResultByItsShapeIsWarnedOnce) {
  nlohmann::json config = nlohmann::json::parse(config_);
  // Returns the right three numbers but without the `package` object around them.
  config["tables"][0]["device"]["settings"]["splitHandler"] =
      "function handler(client, data) { return {start: 0, length: data.length, next: data.length}; "
      "}";
  const std::vector<uint8_t> frame = WithCrc({0x01, 0x03, 0x04, 0x00, 0xe6, 0x01, 0xa4});
  // Reads of 3 bytes offer the 9-byte frame in three steps, so the handler gives its misshapen
  // result several times; the warning must still appear only once.
  ASSERT_EQ(RunModbus(config.dump(), frame, 3), 0) << out_.str();
  EXPECT_EQ(summary_.packets, 0);
  EXPECT_EQ(Count(out_.str(),
                  "warning: at stream offset 0 the split handler's result counts as no "
                  "result (wait for more bytes) because of its shape: \"start\" stands "
                  "outside \"package\""),
            1)
      << out_.str();
}

// An error thrown inside a library names the line of the handler that called it as well.
TEST_F(ModbusExampleTest, AnErrorInsideALibraryNamesTheHandlersLine) {
  nlohmann::json config = nlohmann::json::parse(config_);
  config["tables"][0]["device"]["settings"]["parseHandler"] = R"(function handler(client, data) {
  return [{id: '1', time: 1, values: {temp: data.readInt16BE(40)}}];
})";
  // The frame has 9 bytes, so the handler's read at offset 40 fails inside the buffer library.
  const std::vector<uint8_t> frame = WithCrc({0x01, 0x03, 0x04, 0x00, 0xe6, 0x01, 0xa4});
  ASSERT_EQ(RunModbus(config.dump(), frame, 0), 0) << out_.str();
  EXPECT_THAT(out_.str(),
              HasSubstr("parse error: RangeError: Trying to access beyond buffer length "
                        "at packages/buffer.js:"));
  EXPECT_THAT(out_.str(), HasSubstr(" (from parseHandler:2:50)")) << out_.str();
}

TEST(ParseHexTest, ReadsSpacedRunTogetherAndPrefixedBytes) {
  std::vector<uint8_t> bytes;
  // Spaces, commas, a colon and a line break separate bytes, 0x is optional, and "A0b1" is two
  // bytes. The "ff" belongs to the comment and must not be read.
  ASSERT_FALSE(ParseHex("01 03, 0x04 # comment ff\nA0b1:0c", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x01, 0x03, 0x04, 0xa0, 0xb1, 0x0c}));
  // A single digit is an error, not a byte of 03.
  EXPECT_TRUE(ParseHex("01 3", &bytes));
  EXPECT_TRUE(ParseHex("zz", &bytes));
}

// The shipped example runs as the README shows it.
TEST(ReplayCommandTest, ExampleFromTheReadme) {
  // Runs the built program through the shell, so its option parsing is covered as well. Standard
  // error is dropped; only the report is checked.
  std::string cmd = std::string(TCD_BINARY_DIR) + "/tools/replay/tcd-replay --config " +
                    TCD_SOURCE_DIR + "/tools/replay/examples/line.json --capture " +
                    TCD_SOURCE_DIR + "/tools/replay/examples/line.hex --hex --chunk 4 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads to the end before pclose, since closing the pipe early could stop the program in the
  // middle of its output.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("publish data/"));
  // One of the four packets gives no point, and the command still has to end with status 0.
  EXPECT_THAT(out, HasSubstr("summary: 4 packets, 3 points published"));
}

}  // namespace
}  // namespace tcd::replay
