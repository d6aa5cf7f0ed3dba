// The timers of a connection: each enabled timer runs its script every `interval` seconds while
// the connection is up, as a timer of the client's loop. The first run comes one interval after
// the delay; a run that outlasts its interval is followed by at most one more at once, and the
// ticks that fell due meanwhile are dropped. A run whose script waits holds up only its timer.

#include <chrono>

#include "internal/model/merge.h"
#include "internal/service/tcp_client.h"
#include "logger/log_context.h"
#include "logger/logger.h"

namespace tcd {

using Clock = std::chrono::steady_clock;

struct TcpClient::TimerTask {
  size_t index = 0;
  model::TimerConfig config;
  Clock::duration interval{};
  Clock::time_point next;
  int64_t runs = 0;
  loop::TimerHandle handle;
  bool stopped = false;
};

void TcpClient::startTimer(size_t i, model::TimerConfig config) {
  auto log = logger::WithContext(logger::NewModuleContext(loggerCtx_, "定时器"));
  if (config.interval <= 0) {
    // A tick of no length cannot be kept; this timer stays off and disturbs nothing else.
    log.Errorf("定时器[%d]: 设备表=%s. 执行间隔 %d 秒无效, 定时器不启动", i, modelConf_.id,
               config.interval);
    return;
  }
  if (Error e = model::TimerBoundError(config)) {
    log.Errorf("定时器[%d]: 设备表=%s. %s, 定时器不启动", i, modelConf_.id, e.Text());
    return;
  }
  auto t = std::make_shared<TimerTask>();
  t->index = i;
  t->config = config;
  t->interval = std::chrono::seconds(config.interval);
  t->next =
      Clock::now() + std::chrono::milliseconds(std::max<int64_t>(config.delay_ms, 0)) + t->interval;
  timers_.push_back(t);
  // The first tick is the one at `next`: it does not advance the schedule.
  t->handle = loop_->RunAt(t->next, [self = shared_from_this(), t] { self->TimerTick(t, true); });
}

void TcpClient::TimerTick(const std::shared_ptr<TimerTask>& t, bool advance) {
  if (t->stopped) return;
  if (advance) t->next += t->interval;
  script::ScriptVM* vm = timerVMs_[t->index].get();
  if (vm->busy()) {
    // A run of an earlier connection still waits in its script (the runtime outlives
    // connections): this tick waits for it, as the one tick that fell due meanwhile.
    t->handle = loop_->RunAfter(std::chrono::milliseconds(20),
                                [self = shared_from_this(), t] { self->TimerTick(t, false); });
    return;
  }
  TaskBegin();
  struct Done {
    TcpClient* c;
    ~Done() { c->TaskEnd(); }
  } done{this};
  const size_t i = t->index;
  const std::string& table = modelConf_.id;
  auto log = logger::WithContext(logger::NewModuleContext(loggerCtx_, "定时器"));
  ++t->runs;
  log.Debugf("定时器[%d]: 设备表=%s. 第 %d 次定时任务", i, table, t->runs);
  entity::AnyValue ids{entity::AnyValue::List(deviceIds_.begin(), deviceIds_.end())};
  entity::AnyValue result;
  Error err = metrics::TimeScriptCall(metrics::Handler::kTimer,
                                      [&] { return vm->CallWithClient({ids}, &result); });
  // Cancelled while the run waited: the connection is gone.
  if (t->stopped) return;
  if (err) {
    CountScriptError(metrics::Handler::kTimer, err);
    vm->RenewIfOverBound();
    log.Errorf("定时器[%d]: 设备表=%s. 第 %d 次执行定时器脚本失败, %+v", i, table, t->runs, err);
  }
  if (t->config.times > 0 && t->runs >= t->config.times) {
    log.Infof("定时器[%d]: 设备表=%s. 达到设定的执行次数 %d, 停止定时器", i, table,
              t->config.times);
    log.Infof("定时器[%d]: 设备表=%s. 定时器已停止", i, table);
    t->stopped = true;
    return;
  }
  // Ticks are not caught up: at most one that fell due meanwhile runs at once.
  const auto now = Clock::now();
  if (now >= t->next) {
    while (t->next <= now) t->next += t->interval;
    t->handle = loop_->RunAt(now, [self = shared_from_this(), t] { self->TimerTick(t, false); });
    return;
  }
  t->handle = loop_->RunAt(t->next, [self = shared_from_this(), t] { self->TimerTick(t, true); });
}

void TcpClient::CancelTimers() {
  for (const auto& t : timers_) {
    if (t->stopped) continue;
    t->stopped = true;
    loop::EventLoop::Cancel(t->handle);
    logger::WithContext(logger::NewModuleContext(loggerCtx_, "定时器"))
        .Infof("定时器[%d]: 设备表=%s. 定时器已停止", t->index, modelConf_.id);
  }
  timers_.clear();
}

}  // namespace tcd
