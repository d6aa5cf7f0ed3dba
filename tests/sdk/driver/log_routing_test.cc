// The lines that gRPC and librdkafka write themselves come out of the process logger, in its
// format, with their module.

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "sdk/conn/mq/new_mq.h"
#include "sdk/rpc/grpc_log.h"

namespace tcd {
namespace {

// Log writer that joins the records into one string to search. gRPC and librdkafka can log from
// threads of their own, so both the append and the copy are made under the mutex.
class Captured : public logger::LogWriter {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_.append(record);
  }
  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class LogRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::LogSettings s;
    s.format = "json";
    logger::InitLogger(s, captured_);
  }
  // Puts a stderr logger back, so that lines written after the test no longer land in captured_.
  void TearDown() override { logger::InitLogger(logger::LogSettings{}, logger::StderrWriter()); }

  std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

TEST_F(LogRoutingTest, GrpcLinesAreRecordsOfTheDriverLog) {
  // Routing is set up before grpc_init, so that lines from the library's own start-up take the
  // same path.
  rpc::RouteGrpcLogs();
  grpc_init();  // as the first channel does
  gpr_log(GPR_ERROR, "resolver failed for %s", "etcd:2379");
  grpc_shutdown();
  const std::string text = captured_->text();
  EXPECT_NE(text.find("resolver failed for etcd:2379"), std::string::npos) << text;
  EXPECT_NE(text.find("\"module\":\"gRPC\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"level\":\"ERROR\""), std::string::npos) << text;
}

TEST_F(LogRoutingTest, KafkaLinesAreRecordsOfTheDriverLog) {
  // A broker address where nothing listens: librdkafka reports the refused connection.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left at 0, so the kernel picks a free port; getsockname reads it back and close
  // gives it up, leaving an address that refuses connections.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(fd);

  mq::MQSettings s;
  s.type = "kafka";
  s.kafka.brokers = {"127.0.0.1:" + std::to_string(port)};
  mq::MQClient client = mq::NewMQ(s);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  // librdkafka connects in the background, so the log is polled for up to 10 seconds and the loop
  // ends at the first Kafka record.
  while (std::chrono::steady_clock::now() < until) {
    text = captured_->text();
    if (text.find("\"module\":\"Kafka\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // `text` was copied before this point, so what the clean-up logs does not affect the checks
  // below.
  if (client.cleanup) client.cleanup();
  EXPECT_NE(text.find("\"module\":\"Kafka\""), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
}

}  // namespace
}  // namespace tcd
