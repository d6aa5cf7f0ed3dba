// The MQTT client over TLS against a mosquitto of the test's own, with certificates the test
// makes (make_test_certs.sh): what connects, what is refused and why, and a restart of the broker
// with a renewed certificate in the middle of a QoS 1 stream.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/new_mq.h"
#include "tests/sdk/conn/mq/mqtt/mosquitto_process.h"
#include "tests/sdk/conn/mq/mqtt/numbered_stream.h"
#include "tests/sdk/conn/mq/mqtt/persistent_subscriber.h"
#include "tests/sdk/conn/mq/test_support.h"

namespace tcd::mq::mqtt {
namespace {

namespace fs = std::filesystem;
using testing::MosquittoProcess;
using testing::PersistentSubscriber;
using testing::RecordingObserver;
using testing::Sink;

// A TLS listener of the broker: port, certificate, and whether it asks for a client certificate.
std::string Listener(int port, const fs::path& certs, const std::string& cert,
                     bool require_client = false) {
  std::ostringstream out;
  // Opens a section of the configuration: the TLS options below it belong to this listener, up to
  // the next "listener" line. That is why the results of several calls can be joined into one
  // configuration.
  out << "listener " << port << " 127.0.0.1\n"
      << "cafile " << (certs / "ca.pem").string() << "\n"
      << "certfile " << (certs / (cert + ".pem")).string() << "\n"
      << "keyfile " << (certs / (cert + ".key")).string() << "\n";
  // With this option the broker ends the handshake of a client that presents no certificate signed
  // by the cafile above.
  if (require_client) out << "require_certificate true\n";
  return out.str();
}

// Reads the whole file at each call, so it can poll a growing log. A file that can't be opened
// gives an empty string, not an error.
std::string Contents(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives each test its own directory of fresh certificates and a topic prefix. A skip or a failed
// assertion in SetUp keeps the test body from running, but TearDown still runs.
class MqttTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MosquittoProcess::Available()) GTEST_SKIP() << "mosquitto not installed";
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tcd-tls-XXXXXX";
    certs_ = mkdtemp(tmpl);
    const std::string make = std::string("bash ") + TCD_SOURCE_DIR +
                             "/tests/sdk/conn/mq/mqtt/make_test_certs.sh " + certs_.string();
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    prefix_ = "tcdtls" + std::to_string(getpid());
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so leftovers don't fail
    // the test. certs_ is still empty when SetUp skipped before making the directory.
    std::error_code ec;
    if (!certs_.empty()) fs::remove_all(certs_, ec);
  }

  // A file of the test material by its name; empty stays empty.
  std::string File(const std::string& name) const {
    // Joining an empty name to certs_ would give the path of the directory itself, and the setting
    // would no longer count as unset.
    return name.empty() ? "" : (certs_ / name).string();
  }

  // Leaves TLS at its defaults; the subscriber on the plain listener uses the result as it is, and
  // the TLS clients fill in s.mqtt.tls afterwards.
  static MQSettings Settings(int port) {
    MQSettings s;
    s.type = "mqtt";
    s.mqtt.host = "127.0.0.1";
    s.mqtt.port = port;
    s.mqtt.connect_timeout = 5;
    return s;
  }

  fs::path certs_;
  std::string prefix_;
};

// Runs one broker with three TLS listeners next to its plain one, and one client per table row. A
// row either gets a message through to the shared subscriber or must fail in NewMQ with the listed
// texts.
TEST_F(MqttTlsTest, EachSettingConnectsAndPublishesOrIsRefusedWithItsCause) {
  const int tls_port = MosquittoProcess::FreePort();
  const int client_cert_port = MosquittoProcess::FreePort();
  const int expired_port = MosquittoProcess::FreePort();
  MosquittoProcess broker(Listener(tls_port, certs_, "server") +
                          Listener(client_cert_port, certs_, "server", true) +
                          Listener(expired_port, certs_, "expired"));
  ASSERT_TRUE(broker.Start()) << Contents(fs::path(broker.dir()) / "mosquitto.log");
  // What the TLS clients publish arrives on the plain listener.
  auto [sub, sub_cleanup, sub_err] = NewMQ(Settings(broker.port()));
  ASSERT_TRUE(sub_err.ok()) << sub_err.Text();
  Sink sink;
  // Subscribes before the first client publishes, since the broker passes a message that isn't
  // retained only to subscriptions that exist by then. "#" covers the numbered level each case
  // adds below the prefix.
  ASSERT_TRUE(sub->Consume(CallContext(), {prefix_, "#"}, -1, sink.Handler()).ok());

  enum Port { kTls, kClientCert, kExpired, kPlain };
  struct Case {
    const char* name;
    Port port;
    std::string ca, cert, key, server_name;
    bool insecure;
    // Empty: connects and publishes. Otherwise parts of the error's text.
    std::vector<std::string> refused;
  };
  // Expected only in rows whose settings are good enough to dial. Rows with an unreadable,
  // malformed or mismatched file list the setting at fault instead.
  const std::string dial_failed = "连接 MQTT 服务器失败(tls://127.0.0.1:";
  const Case cases[] = {
      {"trusted, IP address checked", kTls, "ca.pem", "", "", "", false, {}},
      {"trusted, DNS name checked", kTls, "ca.pem", "", "", "localhost", false, {}},
      {"client certificate", kClientCert, "ca.pem", "client.pem", "client.key", "", false, {}},
      {"unknown authority skipped", kTls, "other-ca.pem", "", "", "wrong.example", true, {}},
      {"system trust store", kTls, "", "", "", "", false, {dial_failed, "unknown authority"}},
      {"other authority",
       kTls,
       "other-ca.pem",
       "",
       "",
       "",
       false,
       {dial_failed, "unknown authority", "mq.mqtt.tls.caFile"}},
      {"name mismatch",
       kTls,
       "ca.pem",
       "",
       "",
       "wrong.example",
       false,
       {dial_failed, "name mismatch", "wrong.example", "mq.mqtt.tls.serverName"}},
      {"expired", kExpired, "ca.pem", "", "", "", false, {dial_failed, "expired"}},
      {"client certificate missing",
       kClientCert,
       "ca.pem",
       "",
       "",
       "",
       false,
       {dial_failed, "服务器要求客户端证书", "mq.mqtt.tls.certFile"}},
      {"plain listener", kPlain, "ca.pem", "", "", "", false, {dial_failed, "没有开启 TLS"}},
      {"CA file missing",
       kTls,
       "missing.pem",
       "",
       "",
       "",
       false,
       {"mq.mqtt.tls.caFile 文件无法读取", "missing.pem", "No such file or directory"}},
      {"CA file not PEM",
       kTls,
       "garbage.pem",
       "",
       "",
       "",
       false,
       {"mq.mqtt.tls.caFile 不是有效的 PEM 证书文件", "garbage.pem"}},
      {"key of another certificate",
       kClientCert,
       "ca.pem",
       "client.pem",
       "server.key",
       "",
       false,
       {"mq.mqtt.tls.keyFile 的私钥与 mq.mqtt.tls.certFile 的证书不匹配", "server.key"}},
      {"key not PEM",
       kClientCert,
       "ca.pem",
       "client.pem",
       "garbage.pem",
       "",
       false,
       {"mq.mqtt.tls.keyFile 不是有效的 PEM 私钥文件"}},
      {"certificate without key",
       kClientCert,
       "ca.pem",
       "client.pem",
       "",
       "",
       false,
       {"mq.mqtt.tls.certFile 和 mq.mqtt.tls.keyFile 须同时设置"}},
  };
  // Indexed by Case::port, so the order must match the enumerators of Port.
  const int ports[] = {tls_port, client_cert_port, expired_port, broker.port()};
  size_t published = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MQSettings s = Settings(ports[c.port]);
    // TLS is switched on for every row, the one aimed at the plain listener included: there the
    // handshake itself has to fail.
    s.mqtt.tls =
        MqttTlsSettings{true, File(c.ca), File(c.cert), File(c.key), c.server_name, c.insecure};
    auto [mq, cleanup, err] = NewMQ(s);
    if (!c.refused.empty()) {
      ASSERT_FALSE(err.ok());
      // Each part is looked for on its own, in no particular order, and a missing one doesn't stop
      // the check, so one run shows all that are absent.
      for (const std::string& part : c.refused) {
        EXPECT_NE(err.Text().find(part), std::string::npos) << err.Text() << "\nmissing: " << part;
      }
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.Text();
    // The count of earlier successes is the last topic level: the third connecting case publishes
    // under "2" and then waits for 3 messages.
    ASSERT_TRUE(mq->Publish(CallContext(), {prefix_, std::to_string(published)}, c.name).ok());
    ++published;
    // The sink keeps the messages of earlier cases, so the wait is for the running total and this
    // case's message is the last one.
    const std::vector<testing::Delivered> got = sink.WaitFor(published);
    ASSERT_EQ(got.size(), published);
    EXPECT_EQ(got.back().payload, c.name);
    cleanup();
  }
  sub_cleanup();
}

// A device streams at QoS 1 while the broker restarts with a certificate from another authority,
// and the client's CA file is replaced meanwhile: the client's first dials are refused (retried,
// as any lost connection), the dial after the replacement reads the new file and succeeds, and
// every message reaches the subscriber, the first arrival of each in order.
TEST_F(MqttTlsTest, AQosOneStreamSurvivesABrokerRestartWithARenewedCertificate) {
  const fs::path live = certs_ / "live";
  fs::create_directories(live);
  // Sets mode 0755 whatever the umask: the owner may write, others may only read and enter.
  fs::permissions(live, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  // Changes the contents behind three fixed paths, so neither the broker's configuration nor the
  // client's ca_file setting changes. Without overwrite_existing the second call would throw, as
  // the targets exist by then.
  auto install = [&](const std::string& ca, const std::string& server) {
    const auto overwrite = fs::copy_options::overwrite_existing;
    fs::copy_file(certs_ / (ca + ".pem"), live / "ca.pem", overwrite);
    fs::copy_file(certs_ / (server + ".pem"), live / "server.pem", overwrite);
    fs::copy_file(certs_ / (server + ".key"), live / "server.key", overwrite);
  };
  install("ca", "server");
  const int tls_port = MosquittoProcess::FreePort();
  // The two global options stand before the first listener. In mosquitto a max_queued_messages of
  // 0 lifts the limit, so a backlog for the subscriber isn't cut short by count.
  MosquittoProcess broker(
      "queue_qos0_messages true\nmax_queued_messages 0\n" + Listener(tls_port, live, "server"),
      /*persistent=*/true);
  ASSERT_TRUE(broker.Start());
  const std::string topic = prefix_ + "stream";
  // Connects through the plain port, so the certificate changes touch only the publishing client.
  PersistentSubscriber subscriber(broker.port(), topic);
  MQSettings s = Settings(tls_port);
  s.mqtt.qos = 1;
  s.mqtt.tls.enable = true;
  s.mqtt.tls.ca_file = (live / "ca.pem").string();
  auto [mq, cleanup, err] = NewMQ(s);
  ASSERT_TRUE(err.ok()) << err.Text();
  auto observer = std::make_shared<RecordingObserver>();
  // Registered before the stream starts and the broker stops, so that the loss is recorded.
  mq->Callback(observer);

  constexpr int kRecords = 3000;
  testing::NumberedStream device(*mq, topic, kRecords);
  // The stream sleeps 500 microseconds after each publish, so up to 2000 of the 3000 records are
  // still to come when the broker stops.
  device.WaitPublished(1000);
  broker.Stop();
  ASSERT_TRUE(observer->WaitForLoss());
  // The renewed broker certificate comes from another authority: the client's old CA file
  // refuses it until the file is replaced too.
  install("ca", "other-server");
  ASSERT_TRUE(broker.Start());
  const fs::path log = fs::path(broker.dir()) / "mosquitto.log";
  // Waits up to 600 x 50 ms = 30 s for the broker to log the client's TLS alert. This proves that
  // a dial was refused under the old CA file; replacing the file sooner could let the first dial
  // succeed and leave the refusal untested.
  for (int i = 0; i < 600 && Contents(log).find("unknown ca") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(Contents(log).find("unknown ca"), std::string::npos) << Contents(log);
  // Taken before the new CA file is installed, because from then on a connection is expected. No
  // 'C' may follow the first 'L' up to here.
  const std::string events = observer->Events();
  EXPECT_EQ(events.find('C', events.find('L')), std::string::npos) << events;
  // The server files are the same as in the previous call; only ca.pem changes.
  install("other-ca", "other-server");
  ASSERT_TRUE(observer->WaitForReconnection());
  // Every publish has returned after this, so the last payload, "2999", is on its way or already
  // there.
  device.Join();

  std::vector<std::string> got = subscriber.WaitUntil(std::to_string(kRecords - 1));
  // Repeats are dropped: "5 6 5 7" becomes 5, 6, 7. The size is checked first, which shows that no
  // number is missing and keeps first[i] in range below.
  const std::vector<int> first = testing::FirstArrivals(got, kRecords);
  ASSERT_EQ(static_cast<int>(first.size()), kRecords) << "records were lost";
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(first[i], i) << "out of order at " << i;
  cleanup();
}

}  // namespace
}  // namespace tcd::mq::mqtt
