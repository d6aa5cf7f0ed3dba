#include "sdk/driver/app.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/driver/app_impl.h"
#include "sdk/utils/format.h"

namespace tcd {
namespace {

CallContext StartupContext() { return logger::NewModuleContext(CallContext(), "启动驱动"); }

}  // namespace

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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

std::unique_ptr<AppImpl> NewApp(Config* config, std::optional<StartupFailure>* failure) {
  if (config->service_id.empty()) {
    *failure = StartupFailure{"服务id不能为空", 2};
    return nullptr;
  }
  if (config->driver.id.empty() || config->driver.name.empty()) {
    *failure = StartupFailure{"驱动id或name不能为空", 2};
    return nullptr;
  }
  config->log.syslog.project_id = config->project;
  config->log.syslog.service_name =
      Sprintf("%s-%s-%s", config->project, config->service_id, config->driver.id);
  logger::InitLogger(config->log);

  auto app = std::make_unique<AppImpl>(config);
  auto log = logger::WithContext(StartupContext());
  if (log.Enabled(logger::Level::kDebug)) log.Debugf("配置: %+v", FormatConfig(*config));

  if (config->pprof.enable) {
    PprofServer::Hooks hooks;
    hooks.on_start = [](const std::string& addr) {
      logger::WithContext(StartupContext()).Infof("pprof启动: 地址=%s", addr);
    };
    hooks.on_error = [](const std::string& addr, const Error& err) {
      logger::WithContext(StartupContext()).Errorf("pprof启动: 地址=%s. %v", addr, err);
    };
    app->pprof_ = PprofServer::Start(config->pprof, std::move(hooks));
  }
  return app;
}

AppImpl::~AppImpl() = default;

void AppImpl::StopAll(Driver* driver, int sig) {
  auto log = logger::WithContext(StartupContext());
  if (driver) {
    Error err = driver->Stop(CallContext(), *this);
    if (err) log.Warnf("驱动停止: %v", err);
  }
  log.Debugf("关闭服务: 信号=%v", SignalName(sig));
}

void AppImpl::Start(std::shared_ptr<Driver> driver) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  StopAll(driver.get(), sig);
  // Other threads may still run (their owners were stopped above); leave without running static
  // destructors under them. Records are written unbuffered, so nothing is lost.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tcd
