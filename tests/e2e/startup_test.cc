/*
 * Starts the real driver binary with different settings files and checks how it ends or that it
 * keeps running until a signal. SetUp gives each test an empty directory, the test writes
 * etc/config.yaml into it, and DriverProcess uses it as the working directory and for the captured
 * output. Some tests withhold or break one thing that startup needs and expect a given exit status
 * and message; those that must get further take etcd and the broker from environment variables and
 * are skipped when these are not set.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/e2e/process_fixture.h"

namespace tcd {
namespace {

namespace fs = std::filesystem;
using tcd::testing::DriverProcess;
using tcd::testing::FreeLoopbackPort;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("tcd-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind, such as an old
    // config.yaml.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
  }
  // DriverProcess objects are locals of the test body, so they are already destroyed, and a
  // leftover driver killed, when the directory is removed.
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the file is complete before a
  // driver starts. A second call replaces the earlier content.
  void WriteConfig(const std::string& yaml) { std::ofstream(dir_ / "etc" / "config.yaml") << yaml; }

  // The test etcd and broker; the driver cannot start without them.
  std::string Etcd() {
    const char* etcd = std::getenv("TCD_TEST_ETCD_ENDPOINT");
    if (!etcd) return "";
    // One line of flow-style YAML with its newline, so it can be joined with other top-level keys
    // in any order.
    return std::string("etcd: {endpoints: [\"") + etcd + "\"]}\n";
  }
  std::string Broker() {
    const char* host = std::getenv("TCD_TEST_MQTT_HOST");
    const char* port = std::getenv("TCD_TEST_MQTT_PORT");
    // The result already contains the etcd line, so a test that uses Broker() must not add Etcd()
    // as well. An empty string means that at least one of the three variables is not set, and
    // callers skip on it.
    if (!host || !port || Etcd().empty()) return "";
    return Etcd() + "mq: {mqtt: {host: " + host + ", port: " + port + "}}\n";
  }

  fs::path dir_;
};

TEST_F(StartupTest, NoConfigurationFileEndsWithStatus1BeforeAnyOtherOutput) {
  DriverProcess p(dir_, {"--serviceId", "s1"});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Stdout(), "");
  std::string err = p.Stderr();
  EXPECT_NE(err.find("读取配置错误, "), std::string::npos) << err;
  // Exactly one newline: the error is a single line with no log records around it.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(StartupTest, MissingIdentityEndsWithStatus2) {
  struct Case {
    std::string yaml;
    std::vector<std::string> args;
    std::string message;
  };
  // The first case has a service id but no driver name, the second a full driver identity but no
  // service id.
  const Case cases[] = {
      {"driver: {id: d1}\n", {"--serviceId", "s1"}, "驱动id或name不能为空"},
      {"driver: {id: d1, name: n1}\n", {}, "服务id不能为空"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.yaml);
    DriverProcess p(dir_, c.args);
    EXPECT_EQ(p.Wait(), 2) << c.message;
    EXPECT_NE(p.Stderr().find(c.message + "\n"), std::string::npos) << p.Stderr();
  }
}

TEST_F(StartupTest, NoEtcdEndpointEndsWithStatus1) {
  // The identity is complete, so the start gets past the check that ends with status 2 and fails
  // on etcd instead.
  WriteConfig("serviceId: s1\ndriver: {id: d1, name: n1}\n");
  DriverProcess p(dir_, {});
  EXPECT_EQ(p.Wait(), 1);
  // Before the logger is configured, records go to standard error.
  EXPECT_NE(p.Stderr().find("创建 etcd 客户端失败, config = "), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("no available endpoints"), std::string::npos);
}

TEST_F(StartupTest, AnEtcdWhereNothingListensEndsWithStatus1WithinTheDialTimeout) {
  // With nothing listening there, only the 1s dialTimeout ends the attempt. That is well inside
  // the 20 second limit of Wait, which would return -1 if the driver kept on dialling.
  std::string port = std::to_string(FreeLoopbackPort());
  WriteConfig("serviceId: s1\ndriver: {id: d1, name: n1}\netcd: {endpoints: [\"127.0.0.1:" + port +
              "\"], dialTimeout: 1s}\n");
  DriverProcess p(dir_, {});
  EXPECT_EQ(p.Wait(), 1) << p.Stderr();
  std::string err = p.Stderr();
  EXPECT_NE(err.find("创建 etcd 客户端失败, config = {Endpoints:[127.0.0.1:" + port),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("context deadline exceeded"), std::string::npos) << err;
}

TEST_F(StartupTest, AnUnreachableBrokerEndsWithStatus2) {
  if (Etcd().empty()) GTEST_SKIP() << "no test etcd (TCD_TEST_ETCD_ENDPOINT)";
  // etcd has to be a working one here, since a failure there ends the start with status 1 before
  // the broker matters.
  std::string port = std::to_string(FreeLoopbackPort());
  WriteConfig(Etcd() +
              "serviceId: s1\ndriver: {id: d1, name: n1}\nmq: {mqtt: {host: 127.0.0.1, "
              "port: " +
              port + "}}\n");
  DriverProcess p(dir_, {});
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.Stderr().find("初始化消息队列错误,"), std::string::npos) << p.Stderr();
}

// TLS files are read before the broker is dialled: a missing one refuses the start like an
// unreachable broker, naming the setting, wherever the broker is.
TEST_F(StartupTest, AMissingTlsFileEndsWithStatus2NamingTheSetting) {
  if (Etcd().empty()) GTEST_SKIP() << "no test etcd (TCD_TEST_ETCD_ENDPOINT)";
  // Nothing listens on this port either, so a message about the file and not about the connection
  // shows which of the two is tried first.
  std::string port = std::to_string(FreeLoopbackPort());
  WriteConfig(Etcd() +
              "serviceId: s1\ndriver: {id: d1, name: n1}\nmq: {mqtt: {host: 127.0.0.1, port: " +
              port + ", tls: {enable: true, caFile: " + (dir_ / "no-ca.pem").string() + "}}}\n");
  DriverProcess p(dir_, {});
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.Stderr().find("初始化消息队列错误,mq.mqtt.tls.caFile 文件无法读取("),
            std::string::npos)
      << p.Stderr();
}

TEST_F(StartupTest, RunsUntilSigtermThenExits0WithIdentityAndMaskedSecrets) {
  std::string broker = Broker();
  if (broker.empty()) GTEST_SKIP() << "no test broker (TCD_TEST_MQTT_HOST/PORT)";
  // The service id is given as from-file here, from-env in the environment and from-flag on the
  // command line, so the logged name tells which source won. No manager is run for this test, and
  // the driver must stay up without one.
  WriteConfig("serviceId: from-file\ndriver: {id: d1, name: n1}\n" + broker +
              "log: {level: 5}\ndriverGrpc: {host: 127.0.0.1, port: 1}\n");
  // The environment overrides the file; a flag overrides both.
  DriverProcess env_only(dir_, {}, {{"SERVICEID", "from-env"}});
  // The logged name joins project, service id and driver id; without --project the first part is
  // "default".
  ASSERT_TRUE(env_only.WaitForOutput("\"service\":\"default-from-env-d1\""))
      << env_only.Stdout() << env_only.Stderr();
  env_only.Signal(SIGTERM);
  EXPECT_EQ(env_only.Wait(), 0);

  // Uses the same directory as the first driver, which has to be finished by now because both
  // write to the same output files.
  DriverProcess p(dir_, {"--serviceId", "from-flag", "--project", "p1"},
                  {{"SERVICEID", "from-env"}});
  ASSERT_TRUE(p.WaitForOutput("\"service\":\"p1-from-flag-d1\"")) << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stderr().find("版本: v4.0.11"), std::string::npos);
  EXPECT_NE(p.Stdout().find("\"projectId\":\"p1\""), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string all = p.Stdout() + p.Stderr();
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_NE(all.find("关闭服务: 信号=terminated"), std::string::npos) << all;
}

TEST_F(StartupTest, ProfilingPagesAndATakenPortIsLoggedWhileTheDriverGoesOn) {
  std::string broker = Broker();
  if (broker.empty()) GTEST_SKIP() << "no test broker (TCD_TEST_MQTT_HOST/PORT)";
  // Hold a port so the profiling server cannot bind it.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 again lets the kernel choose. The socket has to stay open until the first driver has
  // ended, or its profiling server could bind the port after all.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string taken = std::to_string(ntohs(addr.sin_port));

  WriteConfig(broker +
              "serviceId: s1\ndriver: {id: d1, name: n1}\npprof: {enable: true, host: "
              "127.0.0.1, port: \"" +
              taken + "\"}\ndriverGrpc: {host: 127.0.0.1, port: 1}\n");
  DriverProcess p(dir_, {});
  ASSERT_TRUE(p.WaitForOutput("pprof启动: 地址=127.0.0.1:" + taken + ". listen tcp")) << p.Stdout();
  EXPECT_NE(p.Stdout().find("\"level\":\"ERROR\""), std::string::npos);
  // Leaves a driver that would stop over the failed listen time to do so; checked at once, Running
  // could still be true.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(p.Running());
  // SIGINT here, where the other tests send SIGTERM: both must end in an orderly exit with 0.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  close(holder);

  // On a free port the pages answer.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // addr still holds the port taken above, so it is set back to 0 to get a different one.
  addr.sin_port = 0;
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  close(probe);
  WriteConfig(broker +
              "serviceId: s1\ndriver: {id: d1, name: n1}\npprof: {enable: true, host: "
              "127.0.0.1, port: \"" +
              port + "\"}\ndriverGrpc: {host: 127.0.0.1, port: 1}\n");
  DriverProcess q(dir_, {});
  ASSERT_TRUE(q.WaitForOutput("pprof启动: 地址=127.0.0.1:" + port));
  httplib::Client client("127.0.0.1", std::stoi(port));
  auto res = client.Get("/debug/pprof/status");
  // The log record does not prove that the server accepts connections yet. A request without a
  // response is repeated up to 100 times, 20 ms apart, which adds up to 2 seconds of pauses; a
  // response with an error status ends the loop and fails the check below.
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res = client.Get("/debug/pprof/status");
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("Threads:"), std::string::npos);
  auto threads = client.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  // Linux keeps 15 characters of a thread name, so "tcp-client-driver" appears without its last
  // two.
  EXPECT_NE(threads->body.find("tcp-client-driv"), std::string::npos) << threads->body;
  auto mem = client.Get("/debug/pprof/memory");
  ASSERT_TRUE(mem);
  EXPECT_NE(mem->body.find("Rss"), std::string::npos);
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(), 0);
}

}  // namespace
}  // namespace tcd
