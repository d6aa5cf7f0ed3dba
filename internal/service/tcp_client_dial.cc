// The connect task of a connection: dial (every address the name resolves to, without blocking
// the loop), wait the reconnect interval after a failure, back off from a server that ends its
// connections at once, tell the connection handler about every change, and start the reception
// and the timers of each established connection. Everything here runs on the client's loop.

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "internal/service/handler_calls.h"
#include "internal/service/tcp_client.h"
#include "internal/service/tcp_client_internal.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"

namespace tcd {

using namespace client_internal;  // NOLINT(build/namespaces)

void TcpClient::BeginConnect() {
  if (state_.load() == kStopped) return FinishConnectTask();
  ++gen_;
  {
    std::lock_guard<std::mutex> lk(ctx_mu_);
    auto [c, cancel] = clientCtx_->ctx.WithCancel();
    ctx_ = c;
    cancelFn_ = cancel;
    connCtx_ = c;
  }
  // A close that came before the context was stored must still stop the task.
  if (state_.load() == kStopped) return FinishConnectTask();
  if (shortLived_ > 0) {
    // The server ends its connections as soon as they are made (a port forwarder without a
    // device, a device out of connection slots): redialling at once would spin.
    // A device whose data the split handler fails on at once would be redialled as fast.
    const std::chrono::seconds wait = BackOff();
    auto log = logger::WithContext(logger::NewModuleContext(loggerCtx_, "TCP客户端"));
    if (splitFailing_) {
      log.Warnf(
          "连接服务器: 设备表=%s,服务器地址=%s. 拆包脚本处理连接的数据失败(连续 %d 次), %ds "
          "后重新连接",
          modelConf_.id, address_, shortLived_, wait.count());
    } else {
      log.Warnf(
          "连接服务器: 设备表=%s,服务器地址=%s. 连接建立后立即被关闭(连续 %d 次), %ds 后重新连接",
          modelConf_.id, address_, shortLived_, wait.count());
    }
    const uint64_t gen = gen_;
    wait_timer_ = loop_->RunAfter(wait, [self = shared_from_this(), gen] {
      if (self->Current(gen)) self->StartAttempts();
    });
    return;
  }
  StartAttempts();
}

void TcpClient::StartAttempts() {
  if (state_.load() == kStopped || connCtx_.Done()) return FinishConnectTask();
  logger::WithContext(logger::NewModuleContext(loggerCtx_, "TCP客户端"))
      .Infof("连接服务器: 设备表=%s,服务器地址=%s,重试间隔=%ds", modelConf_.id, address_,
             modelConf_.config.settings.reconnect_interval);
  attempt_ = 0;
  Attempt();
}

void TcpClient::Attempt() {
  if (state_.load() == kStopped || connCtx_.Done()) return FinishConnectTask();
  ++attempt_;
  logger::WithContext(logger::NewModuleContext(loggerCtx_, "TCP客户端"))
      .Infof("连接服务器: 设备表=%s,服务器地址=%s. 第 %d 次连接服务器", modelConf_.id, address_,
             attempt_);
  bool needs_lookup = false;
  Error err = tcp::ResolveAddress(address_, true, &endpoints_, &needs_lookup);
  if (!err && needs_lookup) {
    // A name: the resolver may wait on the network, so the loop goes on without this thread.
    const uint64_t gen = gen_;
    {
      loop::EventLoop::Detached detached(*loop_, true);
      err = tcp::ResolveAddress(address_, false, &endpoints_, &needs_lookup);
    }
    if (!Current(gen)) return;
  }
  if (err) return AttemptFailed(err);
  TryEndpoint(0, Error());
}

void TcpClient::TryEndpoint(size_t i, Error last) {
  for (; i < endpoints_.size(); ++i) {
    if (state_.load() == kStopped || connCtx_.Done()) return FinishConnectTask();
    bool in_progress = false;
    int fd = tcp::StartConnect(address_, endpoints_[i], &in_progress, &last);
    if (fd < 0) continue;
    if (!in_progress) return Connected(fd, endpoints_[i]);
    const uint64_t gen = gen_;
    dial_fd_ = fd;
    watcher_ =
        std::make_shared<SocketWatcher>(shared_from_this(), [gen, i](TcpClient& c, uint32_t) {
          if (c.gen_ != gen || c.dial_fd_ < 0) return;
          c.loop_->Unwatch(c.watcher_);
          c.watcher_->Drop();
          c.watcher_.reset();
          const int dialled = c.dial_fd_;
          c.dial_fd_ = -1;
          if (c.state_.load() == kStopped) {
            tcp::CloseSocket(dialled);
            return c.FinishConnectTask();
          }
          if (Error e = tcp::FinishConnect(dialled, c.endpoints_[i])) {
            tcp::CloseSocket(dialled);
            return c.TryEndpoint(i + 1, e);
          }
          c.Connected(dialled, c.endpoints_[i]);
        });
    if (Error e = loop_->Watch(watcher_, fd, EPOLLOUT)) {
      watcher_->Drop();
      watcher_.reset();
      dial_fd_ = -1;
      tcp::CloseSocket(fd);
      last = Error::New(Sprintf("dial tcp %s: %s", endpoints_[i].text, e.Text()));
      continue;
    }
    return;
  }
  AttemptFailed(last ? last : Error::New(Sprintf("dial tcp %s: no address", address_)));
}

void TcpClient::AttemptFailed(const Error& err) {
  if (state_.load() == kStopped || connCtx_.Done()) return FinishConnectTask();
  auto s = tcp::TcpClientErrSuggest(err);
  auto log = logger::WithContext(logger::NewModuleContext(loggerCtx_, "TCP客户端"));
  auto line = s.code != 1 ? logger::WithContext(logger::NewErrorContext(
                                logger::NewModuleContext(loggerCtx_, "TCP客户端"), s.error))
                          : log;
  line.Errorf("连接服务器: 设备表=%s,服务器地址=%s. 第 %d 次连接服务器失败, %+v", modelConf_.id,
              address_, attempt_, s.error);
  stats_->SetState(metrics::LinkState::kDown);
  stats_->NoteError(s.error);
  const int64_t interval = modelConf_.config.settings.reconnect_interval;
  const uint64_t gen = gen_;
  wait_timer_ = loop_->RunAfter(std::chrono::seconds(interval), [self = shared_from_this(), gen] {
    if (self->gen_ != gen) return;
    self->Attempt();
  });
}

void TcpClient::Connected(int fd, const tcp::Endpoint& endpoint) {
  const TcpSettings& tcp = clientCtx_->tcp;
  tcp::ConnOptions options;
  options.keep_alive_idle = std::chrono::duration_cast<std::chrono::seconds>(tcp.keep_alive_idle);
  options.keep_alive_interval =
      std::chrono::duration_cast<std::chrono::seconds>(tcp.keep_alive_interval);
  options.keep_alive_count = static_cast<int>(std::clamp<int64_t>(tcp.keep_alive_count, 1, 127));
  std::shared_ptr<tcp::TcpConn> conn = tcp::TcpConn::Adopt(fd, endpoint, options);
  {
    std::lock_guard<std::mutex> lk(connMu_);
    conn_ = conn;
    remote_ = conn->RemoteAddress();
  }
  int32_t expected = kStarted;
  if (!state_.compare_exchange_strong(expected, kConnected)) {
    (void)conn->Close();
    {
      std::lock_guard<std::mutex> lk(connMu_);
      if (conn_ == conn) conn_.reset();
    }
    return FinishConnectTask();
  }
  logger::WithContext(logger::NewModuleContext(loggerCtx_, "TCP客户端"))
      .Infof("连接服务器: 设备表=%s,服务器地址=%s,本地地址=%s. 连接已创建", modelConf_.id, address_,
             conn->LocalAddress());
  stats_->connects.Add();
  stats_->SetState(metrics::LinkState::kConnected);
  const uint64_t gen = gen_;
  announcing_ = true;
  onConnectionStateChange(true);
  announcing_ = false;
  if (gen != gen_) return;
  // A client closed while the handler ran (by the handler itself, or a Stop) starts no timers; the
  // reception then ends at once and the handler hears false, as after any other loss.
  const bool closed = state_.load() == kStopped && Conn() == nullptr;
  const auto& timers = modelConf_.config.settings.timers;
  for (size_t i = 0; i < timers.size() && !closed; ++i) {
    if (timers[i].enabled && i < timerVMs_.size() && timerVMs_[i]) {
      startTimer(i, timers[i]);
    } else {
      logger::WithContext(logger::NewModuleContext(loggerCtx_, "TCP客户端"))
          .Infof("定时器: 表 '%s' 的定时器[%d]未启用", modelConf_.id, i);
    }
  }
  StartReception();
}

void TcpClient::FinishConnectTask() {
  ++gen_;
  loop::EventLoop::Cancel(wait_timer_);
  wait_timer_.reset();
  if (watcher_) {
    loop_->Unwatch(watcher_);
    watcher_->Drop();
    watcher_.reset();
  }
  if (dial_fd_ >= 0) {
    tcp::CloseSocket(dial_fd_);
    dial_fd_ = -1;
  }
  CancelTimers();
  framer_.reset();
  receiveConn_.reset();
  if (connect_task_) {
    connect_task_ = false;
    TaskEnd();
  }
}

std::chrono::seconds TcpClient::BackOff() const {
  const int64_t interval = std::max<int64_t>(modelConf_.config.settings.reconnect_interval, 1);
  const int64_t cap = std::max<int64_t>(interval, std::chrono::duration_cast<std::chrono::seconds>(
                                                      clientCtx_->tcp.reconnect_max_interval)
                                                      .count());
  int64_t wait = interval;
  for (int i = 1; i < shortLived_ && wait < cap; ++i) wait *= 2;
  return std::chrono::seconds(std::min(wait, cap));
}

void TcpClient::onConnectionStateChange(bool state) {
  entity::AnyValue::List ids(deviceIds_.begin(), deviceIds_.end());
  entity::AnyValue result;
  // A client shut down by the driver runs no script any more, not even for its own loss.
  Error err =
      connVM_->closed() ? Error() : metrics::TimeScriptCall(metrics::Handler::kConnection, [&] {
        return connVM_->CallWithClient({entity::AnyValue(state), entity::AnyValue(std::move(ids))},
                                       &result);
      });
  if (err) {
    CountScriptError(metrics::Handler::kConnection, err);
    connVM_->RenewIfOverBound();
  }
  int repeated = 0;
  if (err && AdmitLine(Sprintf("state %v %s", state, err.Text()), &repeated)) {
    logger::Errorf("连接状态: 设备表=%s,服务端=%s,新状态=%v. 执行状态脚本失败, %+v%s",
                   modelConf_.id, RemoteAddress(), state, err, RepeatNote(repeated));
  }
  if (!state) {
    std::lock_guard<std::mutex> lk(ctx_mu_);
    if (cancelFn_) cancelFn_();
  }
}

}  // namespace tcd
