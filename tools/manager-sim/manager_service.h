#pragma once
// The manager's side of DriverService: keeps the driver's request streams open, sends a Start
// with a fixed instance configuration whenever the start stream opens, sends Run requests on
// demand, and reports everything the driver says as one text line each.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "proto/driver/driver.grpc.pb.h"

namespace tcd {

// One command for a device, as the manager would send it on the run stream.
struct RunCommand {
  std::string table;
  std::string device;
  std::string serial_no;
  std::string command;  // the command definition as JSON text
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

  void Print(const std::string& line);
  void StreamOpened(const char* name, grpc::ServerContext* ctx);
  void StreamClosed(const char* name);
  // Sends the Start request on `stream`; mu_ must be held.
  bool WriteStartLocked(StartRW* stream);

  // Reads answers until the driver closes the stream, printing each.
  template <class W, class R, class Message>
  grpc::Status Drain(const char* name, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw,
                     Message message);

  const std::string config_;
  Printer print_;
  std::mutex print_mu_;

  std::mutex mu_;
  std::condition_variable cv_;
  StartRW* start_stream_ = nullptr;
  RunRW* run_stream_ = nullptr;
  bool start_answered_ = false;
  int next_start_ = 1;
  int next_run_ = 1;
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> health_seen_{false};
};

}  // namespace tcd
