#include "internal/service/tcp_client.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "internal/service/client_object.h"
#include "internal/service/handler_calls.h"
#include "internal/service/record_points.h"
#include "internal/service/script/bindings/builtin_options.h"
#include "internal/service/script/script_engine.h"
#include "internal/service/script/script_isolate.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/conn/mq/publish_batch.h"
#include "sdk/driver/app.h"
#include "sdk/utils/format.h"

namespace tcd {
namespace {

using script::ScriptVM;

// Bytes as a bracketed list of decimal values, the way the log lines show packets.
std::string ByteList(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

std::string ShowTags(const std::vector<entity::Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) out += (i ? " " : "") + tags[i].id;
  return out + "]";
}

constexpr int64_t kDefaultBufferSize = 4096;
// Identical error lines of a connection are written once in this long, with the count of the
// repeats in between; the lines remembered per connection.
constexpr auto kRepeatWindow = std::chrono::seconds(60);
constexpr size_t kMaxRepeatKeys = 64;

// The note of a line written after `n` repeats that were not.
std::string RepeatNote(int n) {
  return n > 0 ? Sprintf(" (此前 1 分钟内相同的错误又出现 %d 次, 未逐条记录)", n) : std::string();
}

// `text` without the first occurrence of `part`.
std::string WithoutText(std::string text, const std::string& part) {
  if (!part.empty()) {
    if (size_t at = text.find(part); at != std::string::npos) text.erase(at, part.size());
  }
  return text;
}

// A connection that ends sooner than this without bringing a byte counts as a failed attempt.
constexpr auto kShortLived = std::chrono::seconds(5);

// Starts `body` on a detached thread with a stack of `stack_bytes`.
Error StartThread(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        (*fn)();
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return Error::New(Sprintf("pthread_create: %s", std::strerror(rc)));
  }
  return Error();
}

}  // namespace

Error TcpClient::newClient(std::shared_ptr<const ClientContext> clientCtx,
                           const model::Model& modelConf,
                           std::shared_ptr<const script::Scripts> scripts, std::string address,
                           std::vector<std::string> deviceIds, std::shared_ptr<TcpClient>* out) {
  std::shared_ptr<TcpClient> c(new TcpClient());
  c->clientCtx_ = std::move(clientCtx);
  c->modelConf_ = modelConf;
  c->scripts_ = std::move(scripts);
  const std::string& table = modelConf.id;

  script::ScriptVMEnv env;
  env.ctx = c->clientCtx_->ctx;
  env.client_context = c->clientCtx_;
  env.group_id = c->clientCtx_->group;
  // Every runtime of a connection lives in one isolate of the pool, the connections taking the
  // isolates in turn: a connection's work stays in one isolate's compiled code, and the
  // connections of a table spread evenly over the cores.
  if (Error e = script::ScriptIsolate::FromPool(&env.isolate))
    return Error::Wrap(Sprintf("解析连接处理脚本失败, %+v", e), e);
  auto crc = script::bindings::CrcOption();
  if (Error e = script::NewScriptVM(env, table, "连接处理脚本", c->scripts_->connectionProgram,
                                    {crc}, &c->connVM_))
    return Error::Wrap(Sprintf("解析连接处理脚本失败, %+v", e), e);
  if (Error e = script::NewScriptVM(env, table, "数据处理脚本", c->scripts_->parserProgram, {crc},
                                    &c->parseVM_))
    return Error::Wrap(Sprintf("解析数据处理脚本失败, %+v", e), e);
  if (Error e = script::NewScriptVM(env, table, "数据拆分脚本", c->scripts_->splitProgram,
                                    {crc, script::bindings::SplitterOption()}, &c->splitVM_))
    return Error::Wrap(Sprintf("解析数据包拆分脚本失败, %+v", e), e);
  if (Error e = script::NewScriptVM(env, table, "指令处理脚本", c->scripts_->commandProgram, {crc},
                                    &c->commandVM_))
    return Error::Wrap(Sprintf("解析指令处理脚本失败, %+v", e), e);
  const auto& timers = c->scripts_->timerPrograms;
  c->timerVMs_.resize(timers.size());
  for (size_t i = 0; i < timers.size(); ++i) {
    if (!timers[i]) continue;
    if (Error e = script::NewScriptVM(env, table, "定时器脚本", *timers[i],
                                      {crc, script::bindings::ByteCodecOption()}, &c->timerVMs_[i]))
      return Error::Wrap(Sprintf("解析定时器[%d]脚本失败, %+v", i, e), e);
  }

  int64_t size = modelConf.config.settings.buffer_size;
  c->maxBufferSize_ = static_cast<size_t>(size <= 0 ? kDefaultBufferSize : size);
  c->loggerCtx_ =
      logger::NewGroupContext(logger::NewTableContext(CallContext(), table), c->clientCtx_->group);
  c->address_ = std::move(address);
  c->deviceIds_ = std::move(deviceIds);
  c->stats_ = std::make_shared<metrics::ConnectionStats>(c->address_, c->deviceIds_);
  *out = std::move(c);
  return Error();
}

TcpClient::~TcpClient() = default;

void TcpClient::Launch(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(tasks_mu_);
    ++tasks_;
  }
  // The task keeps the client alive; the client never waits for its own tasks, since close may be
  // called from inside one of them (a script's client.close).
  auto body = [self = shared_from_this(), task = std::move(task)] {
    // Nothing a task meets may end the process; the task's own paths turn what they can into
    // errors, this is the last stop.
    try {
      task();
    } catch (const std::exception& e) {
      logger::Errorf("连接任务: 设备表=%s,服务器地址=%s. 任务异常结束, %s", self->modelConf_.id,
                     self->address_, e.what());
    }
    self->EndTask();
  };
  // Thousands of connections each run a few of these threads: a small stack apiece (the script
  // engine's stack limit lies inside it).
  if (Error e = StartThread(script::kScriptThreadStackBytes, body)) {
    // The system refused another thread (its thread or memory-map limits): this task of the
    // connection does not run, which the log says.
    logger::WithContext(logger::NewModuleContext(loggerCtx_, "TCP客户端"))
        .Errorf("启动连接任务失败: 设备表=%s,服务器地址=%s, %+v", modelConf_.id, address_, e);
    EndTask();
  }
}

void TcpClient::EndTask() {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  --tasks_;
  tasks_cv_.notify_all();
}

std::vector<ScriptVM*> TcpClient::Runtimes() const {
  std::vector<ScriptVM*> vms;
  for (ScriptVM* vm : {connVM_.get(), splitVM_.get(), parseVM_.get(), commandVM_.get()}) {
    if (vm) vms.push_back(vm);
  }
  for (const auto& vm : timerVMs_) {
    if (vm) vms.push_back(vm.get());
  }
  return vms;
}

void TcpClient::shutdown() {
  close();
  for (ScriptVM* vm : Runtimes()) vm->Close();
}

bool TcpClient::WaitScriptsIdle(std::chrono::steady_clock::time_point until) {
  for (ScriptVM* vm : Runtimes()) {
    if (!vm->WaitIdle(until)) return false;
  }
  return true;
}

bool TcpClient::WaitTasks(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(tasks_mu_);
  return tasks_cv_.wait_for(lk, limit, [this] { return tasks_ == 0; });
}

Error TcpClient::start() {
  int32_t expected = kStopped;
  if (!state_.compare_exchange_strong(expected, kStarted))
    return Error::New(Sprintf("表 '%s' 已经启动", modelConf_.id));
  if (Error e = BindClientObjects()) return e;
  Launch([this] { connect(); });
  return Error();
}

Error TcpClient::BindClientObjects() {
  auto build = [this](ScriptVM& vm, v8::Local<v8::Context> context, v8::Local<v8::Value>* out) {
    return BuildClientObject(vm, context, *this, out);
  };
  // The runtimes keep a non-owning handle: the client owns them and outlives every call.
  auto handle = std::shared_ptr<void>(this, [](void*) {});
  for (ScriptVM* vm : {connVM_.get(), splitVM_.get(), parseVM_.get(), commandVM_.get()}) {
    if (Error e = vm->SetClient(handle, build)) return e;
  }
  for (size_t i = 0; i < timerVMs_.size(); ++i) {
    if (!timerVMs_[i]) continue;
    if (Error e = timerVMs_[i]->SetClient(handle, build))
      return Error::Wrap(Sprintf("创建定时器[%d]失失败", i), e);
  }
  return Error();
}

void TcpClient::connect() {
  auto log = logger::WithContext(logger::NewModuleContext(loggerCtx_, "TCP客户端"));
  CallContext connCtx;
  {
    std::lock_guard<std::mutex> lk(ctx_mu_);
    auto [c, cancel] = clientCtx_->ctx.WithCancel();
    ctx_ = c;
    cancelFn_ = cancel;
    connCtx = c;
  }
  // A close that came before this task stored its context must still stop it.
  if (state_.load() == kStopped) return;
  const std::string& table = modelConf_.id;
  int64_t interval = modelConf_.config.settings.reconnect_interval;
  if (shortLived_ > 0) {
    // The server ends its connections as soon as they are made (a port forwarder without a
    // device, a device out of connection slots): redialling at once would spin.
    const std::chrono::seconds wait = BackOff();
    log.Warnf(
        "连接服务器: 设备表=%s,服务器地址=%s. 连接建立后立即被关闭(连续 %d 次), %ds 后重新连接",
        table, address_, shortLived_, wait.count());
    if (!connCtx.SleepFor(wait)) return;
  }
  log.Infof("连接服务器: 设备表=%s,服务器地址=%s,重试间隔=%ds", table, address_, interval);
  const TcpSettings& tcp = clientCtx_->tcp;
  tcp::ConnOptions options;
  options.keep_alive_idle = std::chrono::duration_cast<std::chrono::seconds>(tcp.keep_alive_idle);
  options.keep_alive_interval =
      std::chrono::duration_cast<std::chrono::seconds>(tcp.keep_alive_interval);
  options.keep_alive_count = static_cast<int>(std::clamp<int64_t>(tcp.keep_alive_count, 1, 127));
  std::shared_ptr<tcp::TcpConn> conn;
  for (int n = 1;; ++n) {
    log.Infof("连接服务器: 设备表=%s,服务器地址=%s. 第 %d 次连接服务器", table, address_, n);
    Error err;
    conn = tcp::TcpConn::Dial(address_, connCtx, &err, options);
    if (conn) break;
    if (connCtx.Done()) return;
    auto s = tcp::TcpClientErrSuggest(err);
    auto line = s.code != 1 ? logger::WithContext(logger::NewErrorContext(
                                  logger::NewModuleContext(loggerCtx_, "TCP客户端"), s.error))
                            : log;
    line.Errorf("连接服务器: 设备表=%s,服务器地址=%s. 第 %d 次连接服务器失败, %+v", table, address_,
                n, s.error);
    stats_->SetState(metrics::LinkState::kDown);
    stats_->NoteError(s.error);
    if (!connCtx.SleepFor(std::chrono::seconds(interval))) return;
  }
  {
    std::lock_guard<std::mutex> lk(connMu_);
    conn_ = conn;
    remote_ = conn->RemoteAddress();
  }
  int32_t expected = kStarted;
  if (!state_.compare_exchange_strong(expected, kConnected)) {
    (void)conn->Close();
    std::lock_guard<std::mutex> lk(connMu_);
    if (conn_ == conn) conn_.reset();
    return;
  }
  log.Infof("连接服务器: 设备表=%s,服务器地址=%s,本地地址=%s. 连接已创建", table, address_,
            conn->LocalAddress());
  stats_->connects.Add();
  stats_->SetState(metrics::LinkState::kConnected);
  onConnectionStateChange(true);
  const auto& timers = modelConf_.config.settings.timers;
  for (size_t i = 0; i < timers.size(); ++i) {
    if (timers[i].enabled && i < timerVMs_.size() && timerVMs_[i]) {
      Launch([this, i, cfg = timers[i], connCtx] { startTimer(i, cfg, connCtx); });
    } else {
      log.Infof("定时器: 表 '%s' 的定时器[%d]未启用", table, i);
    }
  }
  Launch([this, conn, connCtx] { receive(conn, connCtx); });
}

bool TcpClient::AdmitLine(const std::string& key, int* suppressed) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(repeatsMu_);
  auto it = repeats_.find(key);
  if (it != repeats_.end() && now - it->second.since < kRepeatWindow) {
    ++it->second.suppressed;
    return false;
  }
  *suppressed = it == repeats_.end() ? 0 : it->second.suppressed;
  if (it == repeats_.end() && repeats_.size() >= kMaxRepeatKeys) repeats_.clear();
  repeats_[key] = Repeats{now, 0};
  return true;
}

void TcpClient::CountScriptError(metrics::Handler h, const Error& err) {
  stats_->script_errors(h).Add();
  stats_->NoteError(err);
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

std::shared_ptr<tcp::TcpConn> TcpClient::Conn() {
  std::lock_guard<std::mutex> lk(connMu_);
  return conn_;
}

std::string TcpClient::RemoteAddress() {
  std::lock_guard<std::mutex> lk(connMu_);
  return conn_ ? conn_->RemoteAddress() : remote_;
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
  if (err) CountScriptError(metrics::Handler::kConnection, err);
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

void TcpClient::close() {
  closed_.store(true);
  state_.store(kStopped);
  stats_->SetState(metrics::LinkState::kDown);
  {
    std::lock_guard<std::mutex> lk(ctx_mu_);
    if (cancelFn_) cancelFn_();
  }
  // Shutting the socket down also ends a write in progress at once: a close never waits for a
  // device that stopped reading.
  std::shared_ptr<tcp::TcpConn> conn;
  {
    std::lock_guard<std::mutex> lk(connMu_);
    conn.swap(conn_);
  }
  if (conn) {
    if (Error e = conn->Close()) logger::Errorf("关闭连接出错, %+v", e);
  }
}

std::chrono::milliseconds TcpClient::WriteTimeout() const {
  return std::max(
      std::chrono::duration_cast<std::chrono::milliseconds>(clientCtx_->tcp.write_timeout),
      std::chrono::milliseconds(0));
}

Error TcpClient::send(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lk(writeLock_);
  std::shared_ptr<tcp::TcpConn> conn = Conn();
  if (!conn) return Error::New("连接未建立或已断开");
  Error err = conn->WriteAll(bytes.data(), bytes.size(), WriteTimeout());
  if (!err) stats_->bytes_sent.Add(bytes.size());
  return err;
}

// --- reception ------------------------------------------------------------------------------

namespace {

// The connection's socket as the framing loop reads it. The points made from one read of the
// device leave together: their publishes wait in the thread's publish batch while the read's
// packets are processed, and are written before the next read waits for the device. The bytes
// and the time of the last ones are counted.
class ReceptionSource final : public tcp::ByteSource {
 public:
  ReceptionSource(tcp::ByteSource& socket, mq::PublishBatch& batch, metrics::ConnectionStats& stats)
      : socket_(socket), batch_(batch), stats_(stats) {}
  tcp::ReadOutcome Read(uint8_t* buf, size_t len) override {
    batch_.Flush();
    tcp::ReadOutcome r = socket_.Read(buf, len);
    if (r.n > 0) {
      stats_.bytes_received.Add(r.n);
      stats_.DataReceived();
    }
    return r;
  }

 private:
  tcp::ByteSource& socket_;
  mq::PublishBatch& batch_;
  metrics::ConnectionStats& stats_;
};

}  // namespace

void TcpClient::receive(std::shared_ptr<tcp::TcpConn> conn, CallContext connCtx) {
  auto log = logger::WithContext(logger::NewModuleContext(loggerCtx_, "数据解析"));
  const std::string& table = modelConf_.id;
  const std::string remote = conn->RemoteAddress();
  log.Infof("读取数据: 设备表=%s,服务端=%s. 开始接收数据", table, remote);

  const auto established = std::chrono::steady_clock::now();
  tcp::FramingLoop loop(maxBufferSize_);
  tcp::FramingLoop::Stop stop;
  try {
    // The split and parse calls come one after another on this thread: V8's state for them is
    // kept in between rather than made and freed at each call.
    std::optional<script::ScriptIsolate::KeptThreadState> kept_split, kept_parse;
    if (splitVM_) kept_split.emplace(splitVM_->shared_isolate());
    if (parseVM_ && (!splitVM_ || parseVM_->shared_isolate() != splitVM_->shared_isolate()))
      kept_parse.emplace(parseVM_->shared_isolate());
    mq::PublishBatch batch;
    ReceptionSource source(*conn, batch, *stats_);
    stop = loop.Run(
        source, [this](std::span<const uint8_t> b, bool ended) { return splitFunc(b, ended); },
        [this](std::span<const uint8_t> packet) {
          processPacket(packet);
          return true;
        });
  } catch (const std::exception& e) {
    // Out of memory on the way (a huge packet or result): the connection ends and is redialled
    // like after any other failure.
    stop.error = Error::New(Sprintf("接收处理失败: %s", e.what()));
  }
  // A connection that ended within a few seconds without a byte counts as a failed attempt; one
  // that lived or brought data resets the back-off.
  if (loop.received() == 0 && std::chrono::steady_clock::now() - established < kShortLived) {
    ++shortLived_;
  } else {
    shortLived_ = 0;
  }

  // The same failure on every reconnection differs only in the local port. A reception ended by
  // the client's own close (Stop, a new Start, a script's client.close) is no read failure.
  int repeated = 0;
  if (stop.error && !closed_.load() &&
      AdmitLine("read " + WithoutText(stop.error.Text(), conn->LocalAddress()), &repeated)) {
    auto s = tcp::TcpClientErrSuggest(stop.error);
    auto line = s.code != 1 ? logger::WithContext(logger::NewErrorContext(
                                  logger::NewModuleContext(loggerCtx_, "数据解析"), s.error))
                            : log;
    line.Errorf("读取数据: 设备表=%s,服务端=%s. 读取数据失败, %+v%s", table, remote, s.error,
                RepeatNote(repeated));
  }
  if (stop.error && !closed_.load()) stats_->NoteError(tcp::TcpClientErrSuggest(stop.error).error);
  stats_->SetState(metrics::LinkState::kDown);
  log.Infof("读取数据: 设备表=%s,服务端=%s. 停止接收数据", table, remote);
  (void)conn->Close();
  {
    std::lock_guard<std::mutex> lk(connMu_);
    if (conn_ == conn) conn_.reset();
  }
  onConnectionStateChange(false);
  int32_t expected = kConnected;
  if (state_.load() == kStopped || !state_.compare_exchange_strong(expected, kStarted)) return;
  Launch([this] { connect(); });
}

tcp::SplitStep TcpClient::splitFunc(std::span<const uint8_t> data, bool ended) {
  // Loggers are built only on the paths that write: this runs once per packet.
  auto log = [this] {
    return logger::WithContext(logger::NewModuleContext(loggerCtx_, "数据拆包"));
  };
  const std::string& table = modelConf_.id;
  bool debug = logger::ProcessEnabled(logger::Level::kDebug);
  if (debug)
    log().Debugf("拆包处理: 设备表=%s,服务端=%s. 接收到数据, %+v", table, address_, ByteList(data));

  SplitAnswer answer = metrics::TimeScriptCall(
      metrics::Handler::kSplit, [&] { return CallSplitHandler(*splitVM_, data, debug); });
  if (answer.kind == SplitAnswer::kFailed) {
    // A call ended by the client's own shutdown is no failure of the script or the data.
    if (!closed_.load()) {
      CountScriptError(metrics::Handler::kSplit, answer.error);
      log().Errorf("拆包处理: 设备表=%s,服务端=%s. 执行数据拆分包脚本失败, 接收到的数据为 %+v, %+v",
                   table, address_, ByteList(data), answer.error);
    }
    return tcp::SplitStep::Fail(answer.error);
  }
  if (debug)
    log().Debugf("拆包处理: 设备表=%s,服务端=%s. 接收到的数据为 %+v, 拆包脚本返回值为, %+v", table,
                 address_, ByteList(data), answer.shown);

  auto no_result = [&] { return ended ? tcp::SplitStep::End() : tcp::SplitStep::Wait(); };
  if (answer.kind == SplitAnswer::kDrop) return tcp::SplitStep::Advance(answer.drop);
  if (answer.kind != SplitAnswer::kPacket) return no_result();
  const int64_t start = answer.start, length = answer.length, next = answer.next;
  if (start < 0 || length <= 0 || next <= 0) return no_result();
  const int64_t L = static_cast<int64_t>(data.size());
  if (start <= L && length <= L - start && next <= L)
    return tcp::SplitStep::Packet(next, static_cast<size_t>(start), static_cast<size_t>(length));
  return tcp::SplitStep::Fail(Error::New(Sprintf("拆包失败, 拆包结果 %v 超出数据长度 %d",
                                                 Sprintf("&{%d %d %d}", start, length, next), L)));
}

void TcpClient::processPacket(std::span<const uint8_t> packet) {
  auto log = [this] {
    return logger::WithContext(logger::NewModuleContext(loggerCtx_, "数据解析"));
  };
  const std::string& table = modelConf_.id;
  stats_->packets.Add();
  std::string remote = RemoteAddress();
  const bool debug = logger::ProcessEnabled(logger::Level::kDebug);
  if (debug) {
    log().Debugf("读取数据: 设备表=%s,服务端=%s. 接收到数据 %+v", table, remote, ByteList(packet));
    log().Debugf("读取数据: 设备表=%s,服务端=%s. 接收到数据, %s", table, remote,
                 std::string(packet.begin(), packet.end()));
  }
  std::vector<entity::Point> points;
  if (Error err = parse(packet, &points)) {
    if (closed_.load()) return;
    log().Errorf("读取数据: 设备表=%s,服务端=%s. 脚本处理数据包失败, 数据为 %+v, %+v", table,
                 remote, ByteList(packet), err);
    return;
  }
  if (points.empty()) {
    if (debug)
      log().Debugf("读取数据: 设备表=%s,服务端=%s. 脚本处理数据未返回有效数据, 数据为 %+v", table,
                   remote, ByteList(packet));
    return;
  }
  // The connection's table and group log fields are the ones point writing sets: handed over
  // with them, it need not copy the fields for every point.
  for (const auto& p : points) {
    if (Error err = clientCtx_->app->WritePoints(loggerCtx_, p)) {
      stats_->publish_failures.Add();
      log().Errorf("读取数据: 设备表=%s,服务端=%s. 发送实时数据失败, 发送内容为 %v, %+v", table,
                   remote, Sprintf("{%s %s %d fields}", p.table, p.id, p.fields.size()), err);
    } else {
      stats_->points_published.Add();
    }
  }
}

Error TcpClient::parse(std::span<const uint8_t> packet, std::vector<entity::Point>* points) {
  auto log = [this] {
    return logger::WithContext(logger::NewModuleContext(loggerCtx_, "数据解析"));
  };
  const std::string& table = modelConf_.id;
  const bool debug = logger::ProcessEnabled(logger::Level::kDebug);
  ParseAnswer answer = metrics::TimeScriptCall(
      metrics::Handler::kParse, [&] { return CallParseHandler(*parseVM_, packet, debug); });
  switch (answer.kind) {
    case ParseAnswer::kFailed:
      if (!closed_.load()) {
        CountScriptError(metrics::Handler::kParse, answer.error);
        log().Errorf("数据解析: 设备表=%s,服务端=%s. 执行数据处理脚本失败, data = %+v, %+v", table,
                     address_, ByteList(packet), answer.error);
      }
      return answer.error;
    case ParseAnswer::kNothing:
      if (debug)
        log().Debugf(
            "数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回值不是个有效的对象, 不处理, data = "
            "%+v, result = %+v",
            table, address_, ByteList(packet), answer.shown);
      return Error();
    case ParseAnswer::kBadValue:
      CountScriptError(metrics::Handler::kParse, answer.error);
      log().Errorf(
          "数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回值不是个有效的对象, data = %+v, result = "
          "%+v, %+v",
          table, address_, ByteList(packet), answer.shown, answer.error);
      return Error::Wrap(Sprintf("数据处理脚本返回结果不是个有效的对象, %+v", answer.error),
                         answer.error);
    case ParseAnswer::kRecords:
      stats_->records.Add(answer.records.size());
      break;
  }
  const std::vector<records::ParsedRecord>& records = answer.records;
  if (records.empty()) {
    if (debug)
      log().Debugf(
          "数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回结果为空, data = %+v, result = %+v",
          table, address_, ByteList(packet), answer.shown);
    return Error();
  }
  std::vector<RecordOutcome> outcomes;
  std::vector<entity::Point> made =
      RecordsToPoints(table, *clientCtx_->deviceMgr, records, &outcomes);
  size_t next = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const records::ParsedRecord& r = records[i];
    const RecordOutcome& o = outcomes[i];
    switch (o.kind) {
      case RecordOutcome::kEmptyId:
        log().Warnf("数据解析: 设备表=%s,服务端=%s. 脚本返回结果中的 id 字段为空, result = %v",
                    table, address_, ShowRecord(r));
        continue;
      case RecordOutcome::kUnknownDevice:
        log().Warnf("数据解析: 设备表=%s,服务端=%s. 未找到自定义标识为 '%s' 的设备", table,
                    address_, o.id);
        continue;
      case RecordOutcome::kEmptyValues:
        log().Warnf("数据解析: 设备表=%s,服务端=%s. 脚本返回结果中的 values 为空, result = %+v",
                    table, address_, ShowRecord(r));
        continue;
      case RecordOutcome::kNoTag:
      case RecordOutcome::kPoint:
        break;
    }
    if (debug)
      log().Debugf("数据解析: 设备表=%s,设备=%s,服务端=%s. %+v", table, o.id, address_,
                   ShowTags(o.device->config.tags));
    if (o.kind == RecordOutcome::kNoTag) {
      log().Warnf(
          "数据解析: 设备表=%s,设备=%s,服务端=%s. 未在平台中找到 values 字段中对应的数据点, "
          "请检查数据点标识是否一致并且在平台添加数据后重启驱动. %+v",
          table, o.id, address_, ShowRecord(r));
      continue;
    }
    entity::Point& point = made[next++];
    if (debug) {
      std::string shown;
      for (const auto& f : point.fields) shown += (shown.empty() ? "" : " ") + f.tag.id;
      log().Debugf("数据解析: 设备表=%s,设备=%s,服务端=%s. 最终有效数据点为 %+v", table, o.id,
                   address_, "[" + shown + "]");
    }
    points->push_back(std::move(point));
  }
  return Error();
}

// --- commands -------------------------------------------------------------------------------

Error TcpClient::sendCommand(const CallContext& ctx, const std::string& serialNo,
                             const std::string& tableId, const std::string& deviceId,
                             const model::CommandDefinition& command) {
  auto log = logger::WithContext(ctx);
  if (state_.load() != kConnected) return Error::New("连接未建立或已断开");
  auto custom = clientCtx_->deviceMgr->GetCustomId(deviceId);
  if (!custom) return Error::New("未找到设备的自定义标识");
  std::string command_json;
  if (Error e = model::EncodeCommand(command, &command_json))
    return Error::Wrap(Sprintf("解析指令参数失败, %+v", e), e);
  if (log.Enabled(logger::Level::kDebug))
    log.Debugf("执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", tableId, *custom, serialNo,
               command_json);

  std::vector<uint8_t> bytes;
  const bool debug = log.Enabled(logger::Level::kDebug);
  std::optional<std::string> shown;
  Error err = metrics::TimeScriptCall(metrics::Handler::kCommand, [&] {
    return CallCommandHandler(*commandVM_, serialNo, tableId, *custom, command_json, &bytes,
                              debug ? &shown : nullptr);
  });
  if (err) CountScriptError(metrics::Handler::kCommand, err);
  if (shown)
    log.Debugf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 指令脚本执行结果为 %+v", tableId, *custom,
               serialNo, *shown);
  if (err) return err;

  std::lock_guard<std::mutex> lk(writeLock_);
  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. 开始发送数据, %d byte, %+v", tableId, *custom,
            serialNo, bytes.size(), ByteList(bytes));
  std::shared_ptr<tcp::TcpConn> conn = Conn();
  if (!conn) return Error::New("连接未建立或已断开");
  if (Error e = conn->WriteAll(bytes.data(), bytes.size(), WriteTimeout())) {
    stats_->NoteError(e);
    return Error::Wrap(Sprintf("指令发送失败, %+v", e), e);
  }
  stats_->bytes_sent.Add(bytes.size());
  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. 数据已发送, %d byte", tableId, *custom,
            serialNo, bytes.size());
  return Error();
}

}  // namespace tcd
