/*
 * Builds the process's one application object and carries it from checked settings to exit. NewApp
 * validates the settings, sets up logging, opens the message queue and may start the profiling
 * server; Start then creates the manager link, waits for a stop signal and runs StopAll. Calls
 * from a driver take one of two paths: device reads, run logs, table updates and events go to
 * link_, which exists only after StartLink, while points, warnings and driver logs go to output_,
 * ready from construction. BlockStopSignals has to run before any thread starts, or the wait in
 * Start cannot be relied on.
 */
#include "sdk/driver/app.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/conn/mq/new_mq.h"
#include "sdk/driver/app_impl.h"
#include "sdk/rpc/grpc_log.h"
#include "sdk/utils/format.h"

#ifndef TCD_VERSION
#define TCD_VERSION ""
#endif

namespace tcd {
namespace {

CallContext StartupContext() { return logger::NewModuleContext(CallContext(), "启动驱动"); }

}  // namespace

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Changes the mask of the calling thread only. The set must stay the same as the one Start waits
  // on: a signal left unblocked in some thread would end the process by its default action,
  // without StopAll.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return Sprintf("signal %d", sig);
  }
}

// On failure returns null with `failure` filled; on success `failure` is left untouched. The
// settings record is modified here and its pointer kept.
std::unique_ptr<AppImpl> NewApp(Config* config, std::optional<StartupFailure>* failure) {
  if (config->service_id.empty()) {
    *failure = StartupFailure{"服务id不能为空", 2};
    return nullptr;
  }
  if (config->driver.id.empty() || config->driver.name.empty()) {
    *failure = StartupFailure{"驱动id或name不能为空", 2};
    return nullptr;
  }
  // The log identity has to be in place before InitLogger receives the settings. Project "p",
  // service "s" and driver "d" give the service name "p-s-d".
  config->log.syslog.project_id = config->project;
  config->log.syslog.service_name =
      Sprintf("%s-%s-%s", config->project, config->service_id, config->driver.id);
  logger::InitLogger(config->log);
  rpc::RouteGrpcLogs();

  auto log = logger::WithContext(StartupContext());
  // The level is tested first so that the whole record is not formatted for nothing.
  if (log.Enabled(logger::Level::kDebug)) log.Debugf("配置: %+v", FormatConfig(*config));

  mq::MQClient mq = mq::NewMQ(config->mq);
  if (mq.err) {
    *failure = StartupFailure{Sprintf("初始化消息队列错误,%s", mq.err), 2};
    return nullptr;
  }
  auto app = std::make_unique<AppImpl>(config, std::move(mq.mq), std::move(mq.cleanup));

  if (config->pprof.enable) {
    PprofServer::Hooks hooks;
    hooks.on_start = [](const std::string& addr) {
      logger::WithContext(StartupContext()).Infof("pprof启动: 地址=%s", addr);
    };
    hooks.on_error = [](const std::string& addr, const Error& err) {
      logger::WithContext(StartupContext()).Errorf("pprof启动: 地址=%s. %v", addr, err);
    };
    PprofSources sources;
    // The raw pointer stays valid when the unique_ptr is returned, because the object itself does
    // not move. Facts may be asked for before StartLink has run, so it must cope with a null
    // link_.
    sources.facts = [a = app.get()] { return a->Facts(); };
    app->pprof_ = PprofServer::Start(config->pprof, std::move(hooks), std::move(sources));
  }
  return app;
}

AppImpl::AppImpl(Config* config, std::shared_ptr<mq::MQ> mq, std::function<void()> mq_cleanup)
    : config_(config), mq_(std::move(mq)), mq_cleanup_(std::move(mq_cleanup)) {
  // output_ borrows mq_ and this object as its table directory. mq_ is declared before output_ and
  // is therefore destroyed after it.
  output_ = std::make_unique<output::DataOutput>(mq_.get(), *config_, this);
}

AppImpl::~AppImpl() = default;

Error AppImpl::NoLink() const { return Error::New("manager link not started"); }

std::optional<std::string> AppImpl::FindTable(const std::string& device_id) const {
  // Without a link the device simply has no table; this interface has no way to report an error.
  if (!link_) return std::nullopt;
  return link_->tables().TableOf(device_id);
}

size_t AppImpl::CountTables(const std::string& device_id) const {
  if (!link_) return 0;
  return link_->tables().TablesOf(device_id).size();
}

Error AppImpl::FindDevice(const CallContext& ctx, const std::string& table, const std::string& id,
                          nlohmann::json* ret) {
  if (!link_) return NoLink();
  return link_->FindDevice(ctx, table, id, ret);
}

void AppImpl::LogDebug(const std::string& table, const std::string& id,
                       const nlohmann::ordered_json& msg) {
  output_->LogDebug(table, id, msg);
}
void AppImpl::LogError(const std::string& table, const std::string& id,
                       const nlohmann::ordered_json& msg) {
  output_->LogError(table, id, msg);
}
void AppImpl::LogInfo(const std::string& table, const std::string& id,
                      const nlohmann::ordered_json& msg) {
  output_->LogInfo(table, id, msg);
}
void AppImpl::LogWarn(const std::string& table, const std::string& id,
                      const nlohmann::ordered_json& msg) {
  output_->LogWarn(table, id, msg);
}

Error AppImpl::RunLog(const CallContext& ctx, const entity::Log& l) {
  if (!link_) return NoLink();
  return link_->RunLog(ctx, l);
}

Error AppImpl::UpdateTableData(const CallContext& ctx, const std::string& table,
                               const std::string& id,
                               const std::map<std::string, nlohmann::json>& custom) {
  if (!link_) return NoLink();
  return link_->UpdateTableData(ctx, table, id, custom, nullptr);
}

Error AppImpl::WriteEvent(const CallContext& ctx, const entity::Event& event) {
  if (!link_) return NoLink();
  return link_->WriteEvent(ctx, event);
}

Error AppImpl::WritePoints(const CallContext& ctx, const entity::Point& p) {
  return output_->WritePoints(ctx, p);
}

Error AppImpl::WriteWarning(const CallContext& ctx, const entity::Warn& w) {
  return output_->WriteWarning(ctx, w);
}

Error AppImpl::WriteWarningRecovery(const CallContext& ctx, const std::string& table_id,
                                    const std::string& data_id, const entity::WarnRecovery& w) {
  return output_->WriteWarningRecovery(ctx, table_id, data_id, w);
}

void AppImpl::StartLink(std::shared_ptr<Driver> driver) {
  {
    std::lock_guard<std::mutex> lk(link_mu_);
    link_ = std::make_unique<link::ManagerLink>(config_, this, std::move(driver));
  }
  // Started outside the lock, so a page calling Facts does not wait for it. link_ is already set,
  // so calls coming back into the application find it.
  link_->Start();
}

metrics::ProcessFacts AppImpl::Facts() {
  metrics::ProcessFacts f;
  f.version = TCD_VERSION;
  f.started = started_;
  {
    std::lock_guard<std::mutex> lk(link_mu_);
    // The lock is held across StreamCount as well as the null test. Fewer streams than
    // kRequiredStreams count as not connected.
    f.manager_connected = link_ && link_->StreamCount() >= link::kRequiredStreams;
  }
  if (mq_) {
    const mq::MQ::BufferFigures buffer = mq_->OfflineBuffer();
    f.mq_buffered = buffer.buffered;
    f.mq_dropped = buffer.dropped;
  }
  if (output_) f.logs_dropped = output_->logs_dropped();
  return f;
}

void AppImpl::StopAll(Driver* driver, int sig) {
  auto log = logger::WithContext(StartupContext());
  if (driver) {
    // The driver stops first, while the link and the queue still exist for its last calls. The
    // root context sets no deadline, and an error is only logged so that the remaining steps still
    // run.
    Error err = driver->Stop(CallContext(), *this);
    if (err) log.Warnf("驱动停止: %v", err);
  }
  if (link_) link_->Stop();
  if (mq_cleanup_) mq_cleanup_();
  log.Debugf("关闭服务: 信号=%v", SignalName(sig));
}

void AppImpl::Start(std::shared_ptr<Driver> driver) {
  // The pointer is copied, not moved, because StopAll needs the driver again below.
  StartLink(driver);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // A non-zero result means no signal was taken, so the wait is repeated.
  while (sigwait(&set, &sig) != 0) {
  }
  StopAll(driver.get(), sig);
  // Other threads may still run (their owners were stopped above); leave without running static
  // destructors under them. Records are written unbuffered, so nothing is lost.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tcd
