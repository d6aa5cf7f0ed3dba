// The timers of a connection: each enabled timer runs its script every `interval` seconds while
// the connection is up, on a task of its own.

#include <chrono>

#include "internal/service/tcp_client.h"
#include "logger/log_context.h"
#include "logger/logger.h"

namespace tcd {

using script::ScriptVM;

void TcpClient::startTimer(size_t i, model::TimerConfig config, CallContext connCtx) {
  auto log = logger::WithContext(logger::NewModuleContext(loggerCtx_, "定时器"));
  const std::string& table = modelConf_.id;
  if (config.interval <= 0) {
    // A tick of no length cannot be kept; this timer stays off and disturbs nothing else.
    log.Errorf("定时器[%d]: 设备表=%s. 执行间隔 %d 秒无效, 定时器不启动", i, table,
               config.interval);
    return;
  }
  if (config.delay_ms > 0 && !connCtx.SleepFor(std::chrono::milliseconds(config.delay_ms))) return;
  ScriptVM* vm = timerVMs_[i].get();
  entity::AnyValue ids{entity::AnyValue::List(deviceIds_.begin(), deviceIds_.end())};
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::seconds(config.interval);
  auto next = Clock::now() + interval;
  bool pending = false;  // a tick that fell due during a slow run
  for (int64_t n = 0;;) {
    if (!pending) {
      auto now = Clock::now();
      if (next > now && !connCtx.SleepFor(next - now)) break;
      if (connCtx.Done()) break;
      next += interval;
    } else if (connCtx.Done()) {
      break;
    }
    pending = false;
    ++n;
    log.Debugf("定时器[%d]: 设备表=%s. 第 %d 次定时任务", i, table, n);
    entity::AnyValue result;
    Error err = metrics::TimeScriptCall(metrics::Handler::kTimer,
                                        [&] { return vm->CallWithClient({ids}, &result); });
    if (err) {
      CountScriptError(metrics::Handler::kTimer, err);
      log.Errorf("定时器[%d]: 设备表=%s. 第 %d 次执行定时器脚本失败, %+v", i, table, n, err);
    }
    if (config.times > 0 && n >= config.times) {
      log.Infof("定时器[%d]: 设备表=%s. 达到设定的执行次数 %d, 停止定时器", i, table, config.times);
      break;
    }
    // Ticks are not caught up: at most one that fell due meanwhile runs at once.
    auto now = Clock::now();
    if (now >= next) {
      pending = true;
      while (next <= now) next += interval;
    }
  }
  log.Infof("定时器[%d]: 设备表=%s. 定时器已停止", i, table);
}

}  // namespace tcd
