#pragma once
// What whole-process tests share: the manager simulator's service run in the test process on a
// loopback port (restartable on the same port), and the settings file of a driver process
// pointed at it and at the test brokers (TCD_TEST_MQTT_HOST/PORT, TCD_TEST_ETCD_ENDPOINT).

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/manager-sim/manager_service.h"

namespace tcd::testing {

// The broker and registry addresses of the test environment; `missing` names what is not set.
struct E2eEnvironment {
  std::string mqtt_host, mqtt_port, etcd_endpoint;
  std::string missing;

  static E2eEnvironment FromEnv() {
    E2eEnvironment env;
    auto get = [&env](const char* name, std::string* out) {
      const char* v = std::getenv(name);
      if (v && *v) {
        *out = v;
      } else {
        env.missing += env.missing.empty() ? name : std::string(", ") + name;
      }
    };
    get("TCD_TEST_MQTT_HOST", &env.mqtt_host);
    get("TCD_TEST_MQTT_PORT", &env.mqtt_port);
    get("TCD_TEST_ETCD_ENDPOINT", &env.etcd_endpoint);
    return env;
  }
};

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tcd-e2e") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty() && !std::getenv("TCD_KEEP_E2E_DIRS")) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes <workdir>/etc/config.yaml for a driver talking to the manager on `manager_port`, the
// test broker and etcd; `extra` is appended as more top-level YAML (e.g. "log:\n  level: 5\n").
inline void WriteDriverSettings(const std::filesystem::path& workdir, int manager_port,
                                const E2eEnvironment& env, const std::string& extra = "") {
  std::filesystem::create_directories(workdir / "etc");
  std::ofstream out(workdir / "etc" / "config.yaml");
  out << "serviceId: e2e-tcp-client\n"
         "groupId: e2e\n"
         "driver:\n"
         "  id: tcp-client-driver\n"
         "  name: TCP-Client\n"
         "driverGrpc:\n"
         "  host: 127.0.0.1\n"
         "  port: "
      << manager_port
      << "\n"
         "  waitTime: 1s\n"
         "mq:\n"
         "  type: mqtt\n"
         "  mqtt:\n"
         "    host: "
      << env.mqtt_host << "\n    port: " << env.mqtt_port
      << "\n"
         "etcd:\n"
         "  endpoints:\n"
         "    - "
      << env.etcd_endpoint
      << "\n"
         "  dialTimeout: 5s\n"
      << extra;
}

// The manager simulator's service behind a gRPC server on 127.0.0.1. Every line the service
// prints is kept; Stop and Start again on port() stand for a manager restart.
class ManagerHost {
 public:
  explicit ManagerHost(std::string instance_config) : config_(std::move(instance_config)) {}
  ~ManagerHost() { Stop(); }

  // Listens on `port` (0: a free one); false when it cannot.
  bool Start(int port = 0) {
    Stop();
    service_ = std::make_unique<manager_sim::ManagerService>(
        config_, [this](const std::string& line) { Add(line); });
    grpc::ServerBuilder builder;
    int bound = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &bound);
    builder.SetMaxReceiveMessageSize(100 << 20);
    builder.SetMaxSendMessageSize(100 << 20);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_ || bound == 0) {
      server_.reset();
      return false;
    }
    port_ = bound;
    return true;
  }

  // Ends every stream and stops listening; the service's lines are kept.
  void Stop() {
    if (!server_) return;
    service_->Shutdown();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
    server_.reset();
    service_.reset();
  }

  int port() const { return port_; }
  manager_sim::ManagerService& service() { return *service_; }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // The number of lines so far that contain `text`.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits until at least `times` lines contain `text`.
  bool WaitFor(const std::string& text, int times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      int n = 0;
      for (const auto& l : lines_) n += l.find(text) != std::string::npos;
      return n >= times;
    });
  }
  // The first line containing `text`, or "".
  std::string Find(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return l;
    return "";
  }
  std::string Dump() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }

  std::string config_;
  std::unique_ptr<manager_sim::ManagerService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tcd::testing
