#pragma once
// The manager's side of DriverService: keeps the driver's request streams open, sends a Start
// with the instance configuration whenever the start stream opens, sends Run, Schema and the
// other stream requests on demand, and reports everything the driver says as one text line each.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proto/driver/driver.grpc.pb.h"

namespace tcd::manager_sim {

// One command for a device, as the manager would send it on the run stream.
struct RunCommand {
  std::string table;
  std::string device;
  std::string serial_no;
  std::string command;  // the command definition as JSON text
};

// One command for several devices of a table, as sent on the batch-run stream.
struct BatchRunCommand {
  std::string table;
  std::vector<std::string> devices;
  std::string serial_no;
  std::string command;
};

// A request on the HTTP proxy stream; `headers` is the JSON header map as text (may be empty).
struct HttpProxyCall {
  std::string type;
  std::string headers;
  std::string data;
};

// Reads "table,device,serialNo,commandJSON"; the command is everything after the third comma,
// so it may hold commas itself. False with a reason in `error` when a part is missing.
bool ParseRunCommand(std::string_view text, RunCommand* out, std::string* error);

class ManagerService final : public driver::DriverService::Service {
 public:
  using Printer = std::function<void(const std::string& line)>;

  // `config` is the instance configuration sent with every Start request.
  ManagerService(std::string config, Printer print);

  // Waits until the driver has answered a Start request; false when `timeout` passed first or
  // the service is shutting down.
  bool WaitStartAnswered(std::chrono::milliseconds timeout);

  // Sends a Run request on the driver's run stream, waiting up to `wait` for the stream to be
  // open. False with a reason in `error` otherwise.
  bool SendRun(const RunCommand& run, std::chrono::milliseconds wait, std::string* error);

  // Sends the Start request again on the open start stream.
  bool SendStart(std::string* error);

  // The instance configuration of every later Start request (and of table-data lookups).
  void SetConfig(std::string config);

  // Requests on the other streams, each waiting up to `wait` for its stream to be open; the
  // request ids are "<stream>-N" ("schema-1", "writeTag-1", "batchRun-1", "debug-1",
  // "httpProxy-1"), and the driver's answers are printed as "answer <stream> <id> <envelope>".
  bool SendSchema(std::chrono::milliseconds wait, std::string* error);
  bool SendWriteTag(const RunCommand& run, std::chrono::milliseconds wait, std::string* error);
  bool SendBatchRun(const BatchRunCommand& run, std::chrono::milliseconds wait, std::string* error);
  bool SendDebug(const std::string& data, std::chrono::milliseconds wait, std::string* error);
  bool SendHttpProxy(const HttpProxyCall& call, std::chrono::milliseconds wait, std::string* error);

  // Request streams the driver has open right now (7 when it is fully connected).
  int OpenStreams() const { return open_streams_.load(); }
  // Health checks answered so far.
  int HealthChecks() const { return health_checks_.load(); }

  // Wakes every waiter; later waits return at once.
  void Shutdown();
  bool shutting_down() const { return shutdown_.load(); }

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const driver::HealthCheckRequest* request,
                           driver::HealthCheckResponse* response) override;
  grpc::Status Event(grpc::ServerContext* ctx, const driver::Request* request,
                     driver::Response* response) override;
  grpc::Status CommandLog(grpc::ServerContext* ctx, const driver::Request* request,
                          driver::Response* response) override;
  grpc::Status UpdateTableData(grpc::ServerContext* ctx, const driver::Request* request,
                               driver::Response* response) override;
  grpc::Status FindTableData(grpc::ServerContext* ctx, const driver::TableDataRequest* request,
                             driver::Response* response) override;
  grpc::Status SchemaStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* stream) override;
  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* stream) override;
  grpc::Status RunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* stream) override;
  grpc::Status WriteTagStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* stream) override;
  grpc::Status BatchRunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* stream) override;
  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* stream) override;
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* stream) override;

 private:
  using StartRW = grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>;
  using RunRW = grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>;
  using SchemaRW = grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>;
  using BatchRunRW = grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>;
  using DebugRW = grpc::ServerReaderWriter<driver::Debug, driver::Debug>;
  using HttpProxyRW = grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>;

  void Print(const std::string& line);
  void StreamOpened(const char* name, grpc::ServerContext* ctx);
  void StreamClosed(const char* name);
  // Sends the Start request on `stream`; mu_ must be held.
  bool WriteStartLocked(StartRW* stream);

  // Reads answers until the driver closes the stream, printing each. While it is open the
  // stream is kept in `*slot` (under mu_) for the Send functions.
  template <class W, class R, class Message>
  grpc::Status Drain(const char* name, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw,
                     Message message, grpc::ServerReaderWriter<W, R>** slot);
  // Writes `request` on the stream in `*slot` once one is open (waiting up to `wait`) and prints
  // `what` as sent.
  template <class W, class R>
  bool SendOn(grpc::ServerReaderWriter<W, R>** slot, const char* name, W* request,
              const std::string& what, std::chrono::milliseconds wait, std::string* error);

  std::string config_;  // guarded by mu_
  Printer print_;
  std::mutex print_mu_;

  std::mutex mu_;
  std::condition_variable cv_;
  StartRW* start_stream_ = nullptr;
  RunRW* run_stream_ = nullptr;
  SchemaRW* schema_stream_ = nullptr;
  RunRW* write_tag_stream_ = nullptr;
  BatchRunRW* batch_run_stream_ = nullptr;
  DebugRW* debug_stream_ = nullptr;
  HttpProxyRW* http_proxy_stream_ = nullptr;
  bool start_answered_ = false;
  int next_start_ = 1;
  int next_run_ = 1;
  std::map<std::string, int> next_id_;  // per stream, for the Send functions
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> health_seen_{false};
  std::atomic<int> open_streams_{0};
  std::atomic<int> health_checks_{0};
};

}  // namespace tcd::manager_sim
