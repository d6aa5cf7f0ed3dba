#pragma once
// The inside of ManagerLink, shared by its source files: the connection to the manager and the
// threads that use it.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "proto/driver/driver.grpc.pb.h"
#include "sdk/driver/link/manager_link.h"
#include "sdk/driver/link/task_group.h"

namespace tcd::link {

// The status of a failed call in the form the system logs and returns it:
// "rpc error: code = Unavailable desc = …".
Error StatusError(const grpc::Status& status);

// One dialled channel and its stub. Closing cancels every call still running on it and makes new
// calls fail, since a gRPC C++ channel cannot be closed while calls hold it.
class Connection {
 public:
  Connection(std::shared_ptr<grpc::Channel> channel);

  driver::DriverService::Stub& stub() { return *stub_; }
  grpc::Channel& channel() { return *channel_; }

  // Registers a call so that Close can cancel it; false once the connection is closed.
  bool Track(const std::shared_ptr<grpc::ClientContext>& call);
  void Untrack(const std::shared_ptr<grpc::ClientContext>& call);
  void Close();
  bool closed() const;

  // Waits until the channel is connected, as opening a stream should: fails at once when the
  // channel is in transient failure or closed.
  Error WaitReady();

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<std::shared_ptr<grpc::ClientContext>> calls_;
};

// The error of a call made on a closed connection.
Error ClosingError();

class ManagerLink::Impl {
 public:
  Impl(Config* config, App* app, std::shared_ptr<Driver> driver);
  ~Impl();

  void Start();
  void Stop();

  Error WriteEvent(const CallContext& ctx, const entity::Event& event);
  Error RunLog(const CallContext& ctx, const entity::Log& l);
  Error UpdateTableData(const CallContext& ctx, const std::string& table, const std::string& id,
                        const std::map<std::string, nlohmann::json>& data, nlohmann::json* result);
  Error FindDevice(const CallContext& ctx, const std::string& table, const std::string& id,
                   const std::function<Error(const std::string&)>& decode);

  const DeviceTables& tables() const { return tables_; }
  int32_t StreamCount() const { return stream_count_.load(); }

 private:
  using RequestOp = std::function<Error(const CallContext&, nlohmann::json*)>;
  using Sender = std::function<Error(const std::string& envelope)>;
  using DebugLine = std::function<void(const logger::Logger&)>;

  // ctx plus the group id setting when there is one.
  CallContext WithGroup(const CallContext& ctx) const;
  // The current connection, read under the shared side of the lock; null before the first dial.
  std::shared_ptr<Connection> Current() const;

  void LinkTask();
  Error RunConnection();
  Error Connect();
  void Close();
  void HealthCheck(const CallContext& ctx);
  Error CheckOnce(const CallContext& ctx, driver::HealthCheckResponse* response);

  // Starts the seven stream threads on the connection context.
  void startSteam(const CallContext& conn_ctx);
  template <class Out, class In, class Open, class Handle>
  Error ServeStream(const CallContext& stream_ctx, const char* prefix, Open open, Handle handle);
  Error SchemaStream(const CallContext& ctx);
  Error StartStream(const CallContext& ctx);
  Error RunStream(const CallContext& ctx);
  Error WriteTagStream(const CallContext& ctx);
  Error BatchRunStream(const CallContext& ctx);
  Error DebugStream(const CallContext& ctx);
  Error HttpProxyStream(const CallContext& ctx);
  // Handles one request on its own thread: the driver operation under a deadline, the envelope,
  // the answer.
  void SpawnRequest(CallContext base, const char* send_failure, DebugLine debug, RequestOp op,
                    Sender send);

  template <class Req, class Resp, class Method>
  Error Unary(const CallContext& ctx, Method method, const Req& request, Resp* response,
              std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);
  // Event, CommandLog and UpdateTableData: a Request with the project and `data`.
  template <class Method>
  Error CallWithRequest(const CallContext& ctx, Method method, const std::string& data,
                        driver::Response* response);
  // The bound of the driver's own calls (command logs, events, table data, device lookups) when
  // the caller's context gives a shorter one or none: the request time limit.
  std::optional<std::chrono::steady_clock::duration> OwnCallTimeout() const {
    if (config_->driver_grpc.timeout.count() <= 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        config_->driver_grpc.timeout);
  }

  Config* config_;
  App* app_;
  std::shared_ptr<Driver> driver_;

  mutable std::shared_mutex lock_;
  std::shared_ptr<Connection> conn_;

  DeviceTables tables_;
  std::atomic<int32_t> stream_count_{0};

  std::mutex run_mu_;
  bool started_ = false;
  bool stopped_ = false;
  CallContext link_ctx_;
  std::function<void()> clean_;
  std::thread link_thread_;
  TaskGroup stream_tasks_;
  TaskGroup request_tasks_;
};

template <class Req, class Resp, class Method>
Error ManagerLink::Impl::Unary(const CallContext& ctx, Method method, const Req& request,
                               Resp* response,
                               std::optional<std::chrono::steady_clock::duration> timeout) {
  std::shared_ptr<Connection> conn = Current();
  if (!conn) return Error::New("driver manager not connected");
  if (Error err = ctx.Err()) return err;
  auto call = std::make_shared<grpc::ClientContext>();
  std::optional<std::chrono::steady_clock::time_point> deadline = ctx.Deadline();
  auto now = std::chrono::steady_clock::now();
  if (timeout && (!deadline || now + *timeout < *deadline)) deadline = now + *timeout;
  if (deadline) call->set_deadline(std::chrono::system_clock::now() + (*deadline - now));
  for (const auto& [key, value] : ctx.OutgoingMetadata()) call->AddMetadata(key, value);
  if (!conn->Track(call)) return ClosingError();
  std::shared_ptr<void> on_cancel = ctx.OnCancel([call] { call->TryCancel(); });
  grpc::Status status = (conn->stub().*method)(call.get(), request, response);
  on_cancel.reset();
  conn->Untrack(call);
  if (!status.ok()) return StatusError(status);
  return Error();
}

template <class Method>
Error ManagerLink::Impl::CallWithRequest(const CallContext& ctx, Method method,
                                         const std::string& data, driver::Response* response) {
  driver::Request request;
  request.set_project(config_->project);
  request.set_data(data);
  return Unary(ctx, method, request, response, OwnCallTimeout());
}

}  // namespace tcd::link
