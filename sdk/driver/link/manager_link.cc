/*
 * Keeps one gRPC connection to the driver manager alive and rebuilds it when it goes bad. A link
 * thread loops over dialling, starting the stream threads and blocking in the health check; when
 * that check returns, the connection is closed and its stream threads are joined before the next
 * dial. conn_ is read and replaced under a reader/writer lock, and callers work on their own
 * shared_ptr copy, so a replaced Connection lives until its last user is done. Start works once
 * and has no effect after Stop.
 */
#include "sdk/driver/link/manager_link.h"

#include <climits>

#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/driver/link/manager_link_impl.h"
#include "sdk/rpc/status_text.h"
#include "sdk/utils/format.h"

namespace tcd::link {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Turns a limit in MiB into the int byte count gRPC takes. INT_MAX / kMiB is 2047, so 2047 gives
// 2146435072 while 2048 and above give INT_MAX; zero and negative limits give 0.
int MessageLimit(int64_t mib) {
  if (mib <= 0) return 0;
  if (mib > INT_MAX / kMiB) return INT_MAX;
  return static_cast<int>(mib * kMiB);
}

}  // namespace

Error StatusError(const grpc::Status& status) { return Error::New(rpc::StatusText(status)); }

Error ClosingError() {
  return Error::New("rpc error: code = Canceled desc = grpc: the client connection is closing");
}

Connection::Connection(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(driver::DriverService::NewStub(channel_)) {}

// The closed_ test and the insert share one lock with Close, so a call is either in the set that
// Close cancels or refused here; none can slip in between.
bool Connection::Track(const std::shared_ptr<grpc::ClientContext>& call) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void Connection::Untrack(const std::shared_ptr<grpc::ClientContext>& call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.erase(call);
}

void Connection::Close() {
  std::set<std::shared_ptr<grpc::ClientContext>> calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Taking the whole set lets the cancelling run outside mu_, so Untrack is not held up, and the
    // shared_ptrs keep each context alive even if its owner drops it meanwhile. A second Close
    // finds the set empty.
    calls.swap(calls_);
  }
  for (const auto& call : calls) call->TryCancel();
}

bool Connection::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

Error Connection::WaitReady() {
  for (;;) {
    if (closed()) return ClosingError();
    // The true argument asks an idle channel to start connecting; without it the state could stay
    // idle and this loop would go on until Close.
    grpc_connectivity_state state = channel_->GetState(true);
    switch (state) {
      case GRPC_CHANNEL_READY:
        return Error();
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return Error::New(
            "rpc error: code = Unavailable desc = connection to the driver manager failed");
      case GRPC_CHANNEL_SHUTDOWN:
        return ClosingError();
      default:
        // Short waits, so a close during the connection attempt is seen soon.
        channel_->WaitForStateChange(
            state, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    }
  }
}

ManagerLink::Impl::Impl(Config* config, App* app, std::shared_ptr<Driver> driver)
    : config_(config), app_(app), driver_(std::move(driver)) {}

ManagerLink::Impl::~Impl() {
  // Stop joins the link thread, which has joined the stream threads, so no new request task can be
  // spawned once JoinAll starts. Request tasks use this object's members and must end before those
  // go.
  Stop();
  request_tasks_.JoinAll();
}

CallContext ManagerLink::Impl::WithGroup(const CallContext& ctx) const {
  std::string group = config_->group_id.Load();
  if (group.empty()) return ctx;
  return logger::NewGroupContext(ctx, std::move(group));
}

std::shared_ptr<Connection> ManagerLink::Impl::Current() const {
  std::shared_lock lock(lock_);
  return conn_;
}

void ManagerLink::Impl::Start() {
  std::lock_guard<std::mutex> lock(run_mu_);
  if (started_ || stopped_) return;
  started_ = true;
  stream_count_.store(0);
  auto [ctx, cancel] =
      WithGroup(logger::NewModuleContext(CallContext::Background(), "运行驱动")).WithCancel();
  // Set before the thread starts, because LinkTask reads link_ctx_ without taking run_mu_.
  link_ctx_ = ctx;
  clean_ = cancel;
  link_thread_ = std::thread([this] { LinkTask(); });
}

void ManagerLink::Impl::Stop() {
  std::thread link;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (stopped_) return;
    stopped_ = true;
    // A Stop before any Start still sets stopped_, so a later Start does nothing.
    if (!started_) return;
    link.swap(link_thread_);
  }
  CallContext ctx = WithGroup(logger::NewModuleContext(CallContext::Background(), "运行驱动"));
  logger::WithContext(ctx).Infof("停止驱动管理连接");
  // Cancelling before closing makes the health check see ctx.Done() and treat its broken request
  // as a shutdown, not a failure. A connection dialled just after this Close is closed by
  // RunConnection, whose context is then already cancelled.
  clean_();
  Close();
  link.join();
}

void ManagerLink::Impl::LinkTask() {
  while (!link_ctx_.Done()) {
    auto wait = config_->driver_grpc.wait_time;
    if (Error err = RunConnection()) {
      logger::WithContext(link_ctx_).Log(logger::Level::kError, err.Text());
    }
    link_ctx_.SleepFor(wait);
  }
}

// Runs one connection from dial to teardown; HealthCheck blocks for its whole life. cancel comes
// before Close so that a stream thread whose stream is cut finds its context done and leaves
// instead of reopening. Joining the threads here keeps them from mixing with those of the next
// connection and raising the stream count.
Error ManagerLink::Impl::RunConnection() {
  if (Error err = Connect()) return err;
  auto [conn_ctx, cancel] = link_ctx_.WithCancel();
  startSteam(conn_ctx);
  HealthCheck(conn_ctx);
  cancel();
  Close();
  // Closing ended the streams and the cancellation ends their threads' pauses.
  stream_tasks_.JoinAll();
  return Error();
}

// Creating the channel does not connect; that begins with WaitReady or the first call, so an
// unreachable manager shows up there and not as an error here.
Error ManagerLink::Impl::Connect() {
  std::unique_lock lock(lock_);
  const DriverGrpcSettings& g = config_->driver_grpc;
  logger::WithContext(link_ctx_).Infof(
      "连接driver: 配置=%+v",
      Sprintf("{Host:%s Port:%d Health:{RequestTime:%s Retry:%d} WaitTime:%s Timeout:%s Limit:%d}",
              g.host, g.port, FormatDuration(g.health.request_time), g.health.retry,
              FormatDuration(g.wait_time), FormatDuration(g.timeout), g.limit));
  std::string target = Sprintf("%s:%d", g.host, g.port);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(MessageLimit(g.limit));
  args.SetMaxSendMessageSize(MessageLimit(g.limit));
  // Each connection gets a channel of its own instead of a shared subchannel, so closing it
  // really drops the old transport.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) {
    Error cause = Error::New("cannot create a channel");
    return Error::Wrap(Sprintf("grpc.Dial error: %w", cause), cause);
  }
  conn_ = std::make_shared<Connection>(std::move(channel));
  return Error();
}

// conn_ stays set after closing, so calls made before the next dial get ClosingError instead of
// the "not connected" error.
void ManagerLink::Impl::Close() {
  std::unique_lock lock(lock_);
  // Closing a gRPC C++ channel cannot fail, so "关闭grpc连接. %v" has nothing to report here.
  if (conn_) conn_->Close();
}

Error ManagerLink::Impl::CheckOnce(const CallContext& ctx, driver::HealthCheckResponse* response) {
  driver::HealthCheckRequest request;
  request.set_service(config_->service_id);
  request.set_projectid(config_->project);
  request.set_driverid(config_->driver.id);
  return Unary(ctx, &driver::DriverService::Stub::HealthCheck, request, response,
               config_->driver_grpc.health.request_time);
}

// Returns when the connection should be given up or ctx is cancelled; the caller tears down in
// both cases. With a retry setting of 3 and a wait time of 5 s, a round makes up to 4 attempts,
// and the streams are counted in the first good round after 15 s.
void ManagerLink::Impl::HealthCheck(const CallContext& ctx) {
  using SteadyClock = std::chrono::steady_clock;
  logger::WithContext(ctx).Infof("健康检查: 启动");
  auto stream_check_interval = [this] {
    return config_->driver_grpc.wait_time * config_->driver_grpc.health.retry;
  };
  SteadyClock::time_point next_stream_check = SteadyClock::now() + stream_check_interval();
  while (!ctx.Done()) {
    auto wait = config_->driver_grpc.wait_time;
    CallContext cycle = WithGroup(logger::NewModuleContext(ctx, "健康检查"));
    logger::Logger log = logger::WithContext(cycle);
    log.Debugf("健康检查: 开始");
    bool failed = false;
    const int64_t attempts = config_->driver_grpc.health.retry + 1;
    for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
      driver::HealthCheckResponse response;
      if (Error err = CheckOnce(ctx, &response)) {
        // A request abandoned because the connection is going away is not a health failure.
        if (ctx.Done()) break;
        logger::WithContext(logger::NewErrorContext(cycle, err))
            .Errorf("健康检查: 健康检查第 %d 次错误", attempt);
        failed = true;
        // The last attempt waits here too before the round gives up. If the cancellation cut the
        // pause short, the failure is withdrawn so that the shutdown is logged as a normal stop.
        if (!ctx.SleepFor(wait) && ctx.Done()) {
          failed = false;
          break;
        }
        continue;
      }
      failed = false;
      switch (response.status()) {
        case driver::HealthCheckResponse::SERVING:
          log.Debugf("健康检查: 正常");
          for (const driver::Error& e : response.errors()) {
            log.Errorf("健康检查: code=%s,错误=%s", driver::Error_ErrorCode_Name(e.code()),
                       e.message());
          }
          break;
        case driver::HealthCheckResponse::SERVICE_UNKNOWN:
          log.Errorf("健康检查: 服务端未找到本驱动服务");
          // This is an answer, so it is not retried: the break after the switch leaves the attempt
          // loop and the connection is rebuilt.
          failed = true;
          break;
        default:
          // UNKNOWN and NOT_SERVING: the manager is there; keep the connection.
          break;
      }
      break;
    }
    if (failed) return;
    if (ctx.Done()) break;
    if (SteadyClock::now() > next_stream_check) {
      SteadyClock::time_point following = SteadyClock::now() + stream_check_interval();
      int32_t count = stream_count_.load();
      log.Debugf("健康检查: 找到流数量=%d", count);
      // A stream thread in its pause between two streams is not counted, so one missing stream at
      // this moment is enough to rebuild the connection.
      if (count < kRequiredStreams) {
        log.Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", kRequiredStreams, count);
        return;
      }
      next_stream_check = following;
    }
    ctx.SleepFor(wait);
  }
  logger::WithContext(ctx).Infof("健康检查: 停止");
}

ManagerLink::ManagerLink(Config* config, App* app, std::shared_ptr<Driver> driver)
    : impl_(std::make_unique<Impl>(config, app, std::move(driver))) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
ManagerLink::~ManagerLink() = default;

void ManagerLink::Start() { impl_->Start(); }

void ManagerLink::Stop() { impl_->Stop(); }

Error ManagerLink::WriteEvent(const CallContext& ctx, const entity::Event& event) {
  return impl_->WriteEvent(ctx, event);
}

Error ManagerLink::RunLog(const CallContext& ctx, const entity::Log& l) {
  return impl_->RunLog(ctx, l);
}

Error ManagerLink::UpdateTableData(const CallContext& ctx, const std::string& table,
                                   const std::string& id,
                                   const std::map<std::string, nlohmann::json>& data,
                                   nlohmann::json* result) {
  return impl_->UpdateTableData(ctx, table, id, data, result);
}

Error ManagerLink::FindDevice(const CallContext& ctx, const std::string& table,
                              const std::string& id, nlohmann::json* ret) {
  return impl_->FindDevice(ctx, table, id, [ret](const std::string& text) {
    // Without a destination the record is still checked, so a garbled answer is reported.
    nlohmann::json sink;
    return ParseJson(text, ret ? ret : &sink);
  });
}

Error ManagerLink::FindDevice(const CallContext& ctx, const std::string& table,
                              const std::string& id, const std::function<void(ValueReader)>& read) {
  return impl_->FindDevice(ctx, table, id,
                           [&read](const std::string& text) { return DecodeJson(text, read); });
}

const DeviceTables& ManagerLink::tables() const { return impl_->tables(); }

Error ManagerLink::ResolveTable(const std::string& device_id, std::string* table_id) const {
  return impl_->tables().ResolveTable(device_id, table_id);
}

int32_t ManagerLink::StreamCount() const { return impl_->StreamCount(); }

}  // namespace tcd::link
