/*
 * Takes settings from command-line arguments, an environment lookup and a config file through to a
 * typed Config. The fixture gives a test its own scratch directory and a map that plays the
 * environment; its Load helper hands both to Settings::Load, and Settings::Decode then fills the
 * struct from the merged values. Files and env_ entries therefore have to be in place before Load
 * is called. Failures surface at two points, from Load with a stage attached and from Decode as a
 * plain Error, and the table of bad inputs covers both.
 */
#include "sdk/driver/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace tcd {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running side by side out of
    // each other's directories.
    dir_ = fs::temp_directory_path() /
           ("tcd-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier run may have left under the same name; a stray config file
    // there would change what Load finds.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteFile(const std::string& name, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before a Load that follows.
    std::ofstream(dir_ / name) << text;
  }

  // Takes args by value because it appends --config with the scratch directory, which keeps the
  // lookup away from config files elsewhere on the machine. The result is empty on success.
  std::optional<SettingsError> Load(std::vector<std::string> args, Settings* s) {
    args.push_back("--config");
    args.push_back(dir_.string());
    // The lookup reads env_ instead of the process environment, so variables set on the host
    // cannot leak into a test. A missing key gives nullopt, which differs from a variable set to
    // an empty string.
    return Settings::Load(args, s, [this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }

  // Runs both steps and reports failures with EXPECT, because ASSERT cannot be used in a function
  // that returns a value. After a failure the caller still gets a Config, whose later mismatches
  // are only consequences of the first report.
  Config LoadConfig(std::vector<std::string> args = {}) {
    Settings s;
    auto err = Load(std::move(args), &s);
    EXPECT_FALSE(err.has_value()) << (err ? err->error.Text() : "");
    Config c;
    Error e = s.Decode(&c);
    EXPECT_FALSE(e) << e.Text();
    return c;
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(SettingsTest, MinimalFileGetsEveryDefault) {
  // Only the service id and the driver's id and name are written; the other values checked below
  // have to come from the defaults.
  WriteFile("config.yaml", "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n");
  Config c = LoadConfig();
  EXPECT_EQ(c.service_id, "s1");
  EXPECT_EQ(c.project, "default");
  EXPECT_EQ(c.group_id.Load(), "");
  EXPECT_EQ(c.driver.id, "d1");
  EXPECT_EQ(c.driver.name, "n1");
  EXPECT_FALSE(c.driver.keep_unchanged);
  EXPECT_EQ(c.driver_grpc.host, "driver");
  EXPECT_EQ(c.driver_grpc.port, 9224);
  EXPECT_EQ(c.driver_grpc.health.request_time, std::chrono::seconds(10));
  EXPECT_EQ(c.driver_grpc.health.retry, 3);
  EXPECT_EQ(c.driver_grpc.wait_time, std::chrono::seconds(5));
  EXPECT_EQ(c.driver_grpc.timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.driver_grpc.limit, 100);
  EXPECT_EQ(c.log.level, 4u);
  EXPECT_EQ(c.log.format, "json");
  EXPECT_EQ(c.log.output, "stdout");
  EXPECT_EQ(c.mq.type, "mqtt");
  EXPECT_EQ(c.mq.timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.mq.mqtt.host, "mqtt");
  EXPECT_EQ(c.mq.mqtt.port, 1883);
  EXPECT_EQ(c.mq.mqtt.username, "admin");
  EXPECT_EQ(c.mq.mqtt.keep_alive, 60u);
  EXPECT_EQ(c.mq.mqtt.connect_timeout, 20u);
  EXPECT_EQ(c.mq.mqtt.protocol_version, 4u);
  EXPECT_FALSE(c.mq.mqtt.tls.enable);
  EXPECT_EQ(c.mq.mqtt.tls.ca_file, "");
  EXPECT_EQ(c.mq.mqtt.tls.server_name, "");
  EXPECT_FALSE(c.mq.mqtt.tls.insecure_skip_verify);
  EXPECT_EQ(c.mq.rabbit.host, "rabbit");
  EXPECT_EQ(c.mq.rabbit.port, 5672);
  EXPECT_EQ(c.mq.kafka.brokers, std::vector<std::string>{"kafka:9092"});
  EXPECT_FALSE(c.mq.kafka.partition.has_value());
  EXPECT_FALSE(c.mq.kafka.auto_commit.has_value());
  EXPECT_FALSE(c.pprof.enable);
}

// Each source is beaten by the one named before it: serviceId is set in all three and the flag
// wins, groupId is in file and environment and gives "g-env", and log.format is only in the file,
// whose "text" replaces the default "json".
TEST_F(SettingsTest, FlagOverEnvironmentOverFileOverDefault) {
  WriteFile("config.yaml",
            "serviceId: from-file\ngroupId: g-file\ndriver: {id: d1, name: n1}\n"
            "log: {format: text}\n");
  env_["SERVICEID"] = "from-env";
  env_["GROUPID"] = "g-env";
  env_["LOG.LEVEL"] = "5";  // known from the defaults only
  // Environment names are the dotted key path in upper case, and the text "19224" has to be
  // converted to a number when decoded.
  env_["DRIVERGRPC.PORT"] = "19224";
  env_["SOMETHING.UNKNOWN"] = "x";  // never consulted
  Config c = LoadConfig({"--serviceId", "from-flag"});
  EXPECT_EQ(c.service_id, "from-flag");
  EXPECT_EQ(c.group_id.Load(), "g-env");
  EXPECT_EQ(c.log.level, 5u);
  EXPECT_EQ(c.log.format, "text");
  EXPECT_EQ(c.driver_grpc.port, 19224);

  // Loads the same file and environment again without the flag, so that the environment's
  // serviceId is seen to beat the file's.
  Settings s;
  ASSERT_FALSE(Load({}, &s));
  // A variable matching no known key must not create an entry in the merged tree.
  EXPECT_EQ(s.Tree().find("something"), s.Tree().end());
  Config without_flag;
  ASSERT_FALSE(s.Decode(&without_flag));
  EXPECT_EQ(without_flag.service_id, "from-env");
}

TEST_F(SettingsTest, KeysAreCaseInsensitiveAndListsComeFromText) {
  WriteFile(
      "config.yaml",
      "ServiceID: s\nDRIVER: {Id: d, NAME: n, KeepUnchanged: true}\n"
      "DriverGrpc:\n  Health: {RequestTime: 1m30s}\n"
      "mq: {Kafka: {Partition: 3, AutoCommit: false},\n"
      "     MQTT: {TLS: {Enable: true, CAFile: /etc/ca.pem, CertFile: c.pem, KeyFile: k.pem,\n"
      "                  ServerName: broker.example}}}\n");
  // A list given as text is split at commas, so this one value becomes two brokers and replaces
  // the default list of one.
  env_["MQ.KAFKA.BROKERS"] = "k1:9092,k2:9092";
  env_["MQ.MQTT.TLS.INSECURESKIPVERIFY"] = "true";
  Config c = LoadConfig();
  EXPECT_EQ(c.service_id, "s");
  EXPECT_EQ(c.driver.id, "d");
  EXPECT_EQ(c.driver.name, "n");
  EXPECT_TRUE(c.driver.keep_unchanged);
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(c.driver_grpc.health.request_time, std::chrono::seconds(90));
  EXPECT_EQ(c.mq.kafka.brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
  // ASSERT rather than EXPECT, since the next line dereferences the optional. Partition and
  // auto_commit are optional so that an explicit false or 0 can be told from a setting that was
  // left out.
  ASSERT_TRUE(c.mq.kafka.partition.has_value());
  EXPECT_EQ(*c.mq.kafka.partition, 3);
  ASSERT_TRUE(c.mq.kafka.auto_commit.has_value());
  EXPECT_FALSE(*c.mq.kafka.auto_commit);
  EXPECT_TRUE(c.mq.mqtt.tls.enable);
  EXPECT_EQ(c.mq.mqtt.tls.ca_file, "/etc/ca.pem");
  EXPECT_EQ(c.mq.mqtt.tls.cert_file, "c.pem");
  EXPECT_EQ(c.mq.mqtt.tls.key_file, "k.pem");
  EXPECT_EQ(c.mq.mqtt.tls.server_name, "broker.example");
  EXPECT_TRUE(c.mq.mqtt.tls.insecure_skip_verify);
}

// Both files exist and config.json is taken. Its content is not valid JSON, so reading it
// successfully shows that the YAML parser is used for it too.
TEST_F(SettingsTest, FileLookupOrderReadsYamlWhateverTheExtension) {
  WriteFile("config.yaml", "serviceId: from-yaml\n");
  WriteFile("config.json", "serviceId: from-json\n");
  EXPECT_EQ(LoadConfig().service_id, "from-json");
}

TEST_F(SettingsTest, FailuresNameTheirStage) {
  struct Case {
    std::string file;  // empty: no file at all
    std::vector<std::string> args;
    SettingsStage stage;
    std::string text;
  };
  const Case cases[] = {
      {"", {}, SettingsStage::kFile, "Not Found"},
      {"a: [1, 2\n", {}, SettingsStage::kFile, ""},
      {"serviceId: s\n", {"--unknownFlag", "x"}, SettingsStage::kFlags, "unknownFlag"},
      {"driverGrpc: {port: abc}\n", {}, SettingsStage::kDecode, "driverGrpc.port"},
      {"driverGrpc: {port: 12.5}\n", {}, SettingsStage::kDecode, "driverGrpc.port"},
      {"driverGrpc: {port: {a: 1}}\n", {}, SettingsStage::kDecode, "driverGrpc.port"},
      {"mq: {timeout: 10parsecs}\n", {}, SettingsStage::kDecode, "mq.timeout"},
      {"log: {level: -1}\n", {}, SettingsStage::kDecode, "log.level"},
      // Bounds: a deadline this far away would wrap around; a pool this large is no setting.
      {"mq: {timeout: 2000000h}\n",
       {},
       SettingsStage::kDecode,
       "'mq.timeout' expected a duration of at most 8760h, got 2000000h"},
      {"tcp: {writeTimeout: 8761h}\n", {}, SettingsStage::kDecode, "tcp.writeTimeout"},
      {"script: {isolates: 100000}\n",
       {},
       SettingsStage::kDecode,
       "'script.isolates' expected at most 1024, got 100000"},
  };
  // All cases share one directory, so the previous case's file is removed first; otherwise the
  // case without a file would find an old one.
  for (const auto& c : cases) {
    fs::remove(dir_ / "config.yaml");
    if (!c.file.empty()) WriteFile("config.yaml", c.file);
    Settings s;
    auto err = Load(c.args, &s);
    // Brings both kinds of failure into one shape: an error from Load keeps its stage, and only if
    // Load succeeded is Decode tried and its error labelled kDecode.
    std::optional<SettingsError> got = err;
    if (!got) {
      Config cfg;
      Error e = s.Decode(&cfg);
      if (e) got = SettingsError{SettingsStage::kDecode, e};
    }
    ASSERT_TRUE(got.has_value()) << c.file;
    EXPECT_EQ(got->stage, c.stage) << c.file;
    // Looks for a substring, so most cases pin just the offending key and the two with a full
    // message pin the bound as well.
    EXPECT_NE(got->error.Text().find(c.text), std::string::npos)
        << c.file << " -> " << got->error.Text();
  }
}

TEST_F(SettingsTest, SecretsAreMaskedWhenPrinted) {
  WriteFile("config.yaml",
            "serviceId: s\nmq: {mqtt: {password: hunter2}}\n"
            "grpcClient: {ak: a1, sk: topsecret}\netcd: {password: etcdpw}\n");
  Settings s;
  ASSERT_FALSE(Load({}, &s));
  std::string shown = s.FormatMasked();
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  EXPECT_EQ(shown.find("topsecret"), std::string::npos);
  EXPECT_EQ(shown.find("etcdpw"), std::string::npos);
  EXPECT_EQ(shown.find("tolvek"), std::string::npos);
  // The access key stays readable while the secret key is hidden, which also shows that the
  // section is printed at all.
  EXPECT_NE(shown.find("ak:a1"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(shown.rfind("map[", 0), 0u);

  Config c;
  ASSERT_FALSE(s.Decode(&c));
  std::string record = FormatConfig(c);
  EXPECT_EQ(record.find("hunter2"), std::string::npos);
  EXPECT_EQ(record.find("tolvek"), std::string::npos);
  // This is the 600 second default of the driver's gRPC timeout, printed as a duration.
  EXPECT_NE(record.find("Timeout:10m0s"), std::string::npos);
  ASSERT_NE(s.Section("GRPCCLIENT"), nullptr);
  // Masking applies to the printed form only: the section, found whatever the case of its name,
  // still holds the real value.
  EXPECT_EQ(s.Section("grpcClient")->at("sk"), "topsecret");
}

}  // namespace
}  // namespace tcd
