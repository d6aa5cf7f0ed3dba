/*
 * Makes, starts and closes the client of one connection, and holds the helpers its other jobs lean
 * on. Making goes in two steps: Prepare picks an isolate and with it the loop, then CreateRuntimes
 * builds the script runtimes, on the calling thread for one client or posted to each client's loop
 * for many. start binds the client object into the runtimes and hands the connect task to the
 * loop; close may come from another thread, so it flips atomics, cancels and shuts the socket
 * before leaving the rest to the loop. Posted work is counted, which is what WaitTasks waits on.
 */
#include "internal/service/tcp_client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <future>

#include "internal/service/client_object.h"
#include "internal/service/script/bindings/builtin_options.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/tcp_client_internal.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/conn/mq/publish_batch.h"
#include "sdk/utils/format.h"

namespace tcd {

using namespace client_internal;  // NOLINT(build/namespaces)
using script::ScriptVM;

Error TcpClient::Prepare(std::shared_ptr<const ClientContext> clientCtx,
                         const model::Model& modelConf,
                         std::shared_ptr<const script::Scripts> scripts, std::string address,
                         std::vector<std::string> deviceIds, std::shared_ptr<TcpClient>* out) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<TcpClient> c(new TcpClient());
  c->clientCtx_ = std::move(clientCtx);
  c->modelConf_ = modelConf;
  c->scripts_ = std::move(scripts);
  // Every runtime of a connection lives in one isolate of the pool, the connections taking the
  // isolates in turn: the connection lives on that isolate's loop, and the connections of a
  // table spread evenly over the loops.
  if (Error e = script::ScriptIsolate::FromPool(&c->isolate_))
    return Error::Wrap(Sprintf("解析连接处理脚本失败, %+v", e), e);
  c->loop_ = c->isolate_->loop();
  // What the loops' batches publish leaves in one write at the end of each batch.
  static const bool batched = [] {
    // A function-local static is initialised once even when several threads prepare clients
    // together, so the scope is installed a single time per process.
    loop::EventLoop::SetBatchScope([](void (*run)(void*), void* arg) {
      mq::PublishBatch batch;
      run(arg);
    });
    return true;
  }();
  (void)batched;
  int64_t size = modelConf.config.settings.buffer_size;
  // The sign is tested before the cast: -1 turned into a size_t would be the largest size there
  // is, not the default.
  c->maxBufferSize_ = static_cast<size_t>(size <= 0 ? kDefaultBufferSize : size);
  c->loggerCtx_ = logger::NewGroupContext(logger::NewTableContext(CallContext(), modelConf.id),
                                          c->clientCtx_->group);
  c->address_ = std::move(address);
  c->deviceIds_ = std::move(deviceIds);
  // Reads the members, because the parameters have just been moved from.
  c->stats_ = std::make_shared<metrics::ConnectionStats>(c->address_, c->deviceIds_);
  *out = std::move(c);
  return Error();
}

// Needs isolate_ and loop_ from Prepare. The first failure returns at once and leaves the runtimes
// made so far in their members; both callers then drop the client.
Error TcpClient::CreateRuntimes() {
  const std::string& table = modelConf_.id;
  script::ScriptVMEnv env;
  env.ctx = clientCtx_->ctx;
  env.client_context = clientCtx_;
  env.group_id = clientCtx_->group;
  env.isolate = isolate_;
  // The runtimes are made in one hold of the loop rather than one each.
  loop::EventLoop::Hold hold(loop_);
  auto crc = script::bindings::CrcOption();
  if (Error e = script::NewScriptVM(env, table, "连接处理脚本", scripts_->connectionProgram, {crc},
                                    &connVM_))
    return Error::Wrap(Sprintf("解析连接处理脚本失败, %+v", e), e);
  if (Error e = script::NewScriptVM(env, table, "数据处理脚本", scripts_->parserProgram, {crc},
                                    &parseVM_))
    return Error::Wrap(Sprintf("解析数据处理脚本失败, %+v", e), e);
  if (Error e = script::NewScriptVM(env, table, "数据拆分脚本", scripts_->splitProgram,
                                    {crc, script::bindings::SplitterOption()}, &splitVM_))
    return Error::Wrap(Sprintf("解析数据包拆分脚本失败, %+v", e), e);
  if (Error e = script::NewScriptVM(env, table, "指令处理脚本", scripts_->commandProgram, {crc},
                                    &commandVM_))
    return Error::Wrap(Sprintf("解析指令处理脚本失败, %+v", e), e);
  const auto& timers = scripts_->timerPrograms;
  // One slot per timer program, so an index means the same timer in both lists. A timer without a
  // program keeps a null slot: with programs 0 and 2 present, slot 1 stays empty and later loops
  // skip it.
  timerVMs_.resize(timers.size());
  for (size_t i = 0; i < timers.size(); ++i) {
    if (!timers[i]) continue;
    if (Error e = script::NewScriptVM(env, table, "定时器脚本", *timers[i],
                                      {crc, script::bindings::ByteCodecOption()}, &timerVMs_[i]))
      return Error::Wrap(Sprintf("解析定时器[%d]脚本失败, %+v", i, e), e);
  }
  return Error();
}

Error TcpClient::newClient(std::shared_ptr<const ClientContext> clientCtx,
                           const model::Model& modelConf,
                           std::shared_ptr<const script::Scripts> scripts, std::string address,
                           std::vector<std::string> deviceIds, std::shared_ptr<TcpClient>* out) {
  std::shared_ptr<TcpClient> c;
  if (Error e = Prepare(std::move(clientCtx), modelConf, std::move(scripts), std::move(address),
                        std::move(deviceIds), &c))
    return e;
  if (Error e = c->CreateRuntimes()) return e;
  *out = std::move(c);
  return Error();
}

// Results go by index: errors[i] and (*out)[i] belong to connections[i], and one failure does not
// stop the others. The caller blocks until the loops have run the posted work, so it must not be
// holding one of those loops.
std::vector<Error> TcpClient::NewClients(
    const std::shared_ptr<const ClientContext>& clientCtx, const model::Model& modelConf,
    const std::shared_ptr<const script::Scripts>& scripts,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& connections,
    std::vector<std::shared_ptr<TcpClient>>* out) {
  std::vector<Error> errors(connections.size());
  out->assign(connections.size(), nullptr);
  // Each connection's runtimes are made on its own loop, the loops working side by side.
  std::vector<std::future<Error>> made(connections.size());
  for (size_t i = 0; i < connections.size(); ++i) {
    std::shared_ptr<TcpClient> c;
    if (Error e = Prepare(clientCtx, modelConf, scripts, connections[i].first,
                          connections[i].second, &c)) {
      errors[i] = e;
      continue;
    }
    // A std::promise cannot be copied; behind a shared pointer it leaves the posted task copyable.
    auto done = std::make_shared<std::promise<Error>>();
    made[i] = done->get_future();
    c->loop_->Post([c, done] {
      Error e;
      // An exception that skipped set_value would destroy the promise unfulfilled, and get() below
      // would throw instead of returning this connection's error.
      try {
        e = c->CreateRuntimes();
      } catch (const std::exception& ex) {
        e = Error::New(Sprintf("创建脚本运行环境失败: %s", ex.what()));
      }
      done->set_value(std::move(e));
    });
    (*out)[i] = std::move(c);
  }
  for (size_t i = 0; i < connections.size(); ++i) {
    // Where Prepare failed there is no future, and the error is already in its slot.
    if (!made[i].valid()) continue;
    if (Error e = made[i].get()) {
      errors[i] = e;
      (*out)[i].reset();
    }
  }
  return errors;
}

TcpClient::~TcpClient() = default;

// On a thread that holds the loop, `fn` has finished when this returns, is not counted as a task,
// and its exceptions reach the caller. Otherwise it runs later, and the captured shared pointer
// keeps the client alive until then.
void TcpClient::OnLoop(std::function<void(TcpClient&)> fn) {
  if (loop_ == nullptr) return;
  if (loop_->HeldByThisThread()) {
    fn(*this);
    return;
  }
  // Counted before posting, so WaitTasks cannot see zero while the callback is still queued.
  TaskBegin();
  loop_->Post([self = shared_from_this(), fn = std::move(fn)] {
    // Nothing a task meets may end the process; its own paths turn what they can into errors,
    // this is the last stop.
    try {
      fn(*self);
    } catch (const std::exception& e) {
      logger::Errorf("连接任务: 设备表=%s,服务器地址=%s. 任务异常结束, %s", self->modelConf_.id,
                     self->address_, e.what());
    }
    self->TaskEnd();
  });
}

void TcpClient::TaskBegin() {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  ++tasks_;
}

void TcpClient::TaskEnd() {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  --tasks_;
  tasks_cv_.notify_all();
}

// Null slots are left out, so this also works on a client whose runtimes were made in part. The
// pointers stay owned by the client.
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

// close comes first so that closed_ is already set when calls terminated by closing the runtimes
// start to fail.
void TcpClient::shutdown() {
  close();
  for (ScriptVM* vm : Runtimes()) vm->Close();
}

// `until` is one deadline shared by all the runtimes, not an allowance for each.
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
  // The exchange is atomic: of two threads calling start together, one goes on and the other gets
  // the error.
  if (!state_.compare_exchange_strong(expected, kStarted))
    return Error::New(Sprintf("表 '%s' 已经启动", modelConf_.id));
  if (loop_ == nullptr) return Error::New(Sprintf("表 '%s' 的连接没有事件循环", modelConf_.id));
  if (Error e = BindClientObjects()) return e;
  // The connect task counts as one task of the client from now until it ends.
  TaskBegin();
  connect_task_ = true;
  // When posted, this callback adds its own count: tasks_ goes from 1 to 2 and back to 1 when
  // BeginConnect returns. The remaining one stands for the connect task, which goes on over later
  // callbacks.
  OnLoop([](TcpClient& c) { c.BeginConnect(); });
  return Error();
}

void TcpClient::SetGroup(const std::string& group) {
  OnLoop([group](TcpClient& c) {
    c.loggerCtx_ = logger::NewGroupContext(c.loggerCtx_, group);
    for (script::ScriptVM* vm : c.Runtimes()) vm->SetGroup(group);
  });
}

Error TcpClient::BindClientObjects() {
  auto build = [this](ScriptVM& vm, v8::Local<v8::Context> context, v8::Local<v8::Value>* out) {
    return BuildClientObject(vm, context, *this, out);
  };
  // The runtimes keep a non-owning handle: the client owns them and outlives every call.
  auto handle = std::shared_ptr<void>(this, [](void*) {});
  // These four are dereferenced unchecked, so CreateRuntimes must have succeeded first; only timer
  // slots may be null.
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

// The order matters: the state is stopped before anything is woken, so a callback roused by the
// cancel or the socket's end fails the Current check rather than dialling again.
void TcpClient::close() {
  closed_.store(true);
  state_.store(kStopped);
  stats_->SetState(metrics::LinkState::kDown);
  {
    std::lock_guard<std::mutex> lk(ctx_mu_);
    if (cancelFn_) cancelFn_();
  }
  // Shutting the socket down also ends a write in progress at once: a close never waits for a
  // device that stopped reading. The reception sees the end on the loop.
  std::shared_ptr<tcp::TcpConn> conn;
  {
    std::lock_guard<std::mutex> lk(connMu_);
    // Taken out under the lock and shut down after it is released; a second close finds nothing
    // here.
    conn.swap(conn_);
  }
  if (conn) {
    if (Error e = conn->Close()) logger::Errorf("关闭连接出错, %+v", e);
  }
  // A dial in progress or a wait before the next one ends on the loop.
  OnLoop([](TcpClient& c) {
    // Each of these flags means that other code on the loop is still at work on the connection and
    // will see to the end of the connect task itself.
    if (!c.receiving_ && !c.framer_ && !c.announcing_) c.FinishConnectTask();
  });
}

// A negative setting becomes zero, which WriteAll takes as no bound.
std::chrono::milliseconds TcpClient::WriteTimeout() const {
  return std::max(
      std::chrono::duration_cast<std::chrono::milliseconds>(clientCtx_->tcp.write_timeout),
      std::chrono::milliseconds(0));
}

// The window runs from the last written line, not from the last repeat. With a one-minute window,
// a line written at 0 s and repeated at 10 s and 50 s is held back twice; at 70 s it is admitted
// with `*suppressed` 2, and a new window starts. On false, `*suppressed` is left untouched.
bool TcpClient::AdmitLine(const std::string& key, int* suppressed) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(repeatsMu_);
  auto it = repeats_.find(key);
  if (it != repeats_.end() && now - it->second.since < kRepeatWindow) {
    ++it->second.suppressed;
    return false;
  }
  *suppressed = it == repeats_.end() ? 0 : it->second.suppressed;
  // Bounds the memory when keys keep varying. A new key at the limit empties the whole map, so
  // pending repeat counts are lost and the dropped keys are written afresh next time.
  if (it == repeats_.end() && repeats_.size() >= kMaxRepeatKeys) repeats_.clear();
  repeats_[key] = Repeats{now, 0};
  return true;
}

void TcpClient::CountScriptError(metrics::Handler h, const Error& err) {
  stats_->script_errors(h).Add();
  stats_->NoteError(err);
}

// Returns a shared copy, so the connection outlives the lock for the caller even if close lets go
// of conn_ meanwhile. Null when there is none.
std::shared_ptr<tcp::TcpConn> TcpClient::Conn() {
  std::lock_guard<std::mutex> lk(connMu_);
  return conn_;
}

// Once close has taken conn_, remote_ still names the peer for log lines. The string is copied
// while the lock is held.
std::string TcpClient::RemoteAddress() {
  std::lock_guard<std::mutex> lk(connMu_);
  return conn_ ? conn_->RemoteAddress() : remote_;
}

}  // namespace tcd
