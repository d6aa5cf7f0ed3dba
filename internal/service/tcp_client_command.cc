// Commands and writes of a connection. A Run's command runs on the client's loop, one at a time
// through the command runtime (the others wait in order), while the request's thread waits for
// the answer. Every write to the socket goes through the write lock; a write that must wait, for
// the lock or for room in the socket, hands the loop on for the wait.

#include <future>
#include <optional>

#include "internal/service/handler_calls.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/tcp_client.h"
#include "internal/service/tcp_client_internal.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"

namespace tcd {

using namespace client_internal;  // NOLINT(build/namespaces)

struct TcpClient::PendingCommand {
  CallContext ctx;
  std::string serialNo;
  std::string tableId;
  std::string custom;
  std::string command_json;
  std::promise<Error> done;
  bool answered = false;

  void Answer(Error e) {
    if (answered) return;
    answered = true;
    done.set_value(std::move(e));
  }
  // A command dropped unrun (its loop stopped) still gets an answer.
  ~PendingCommand() { Answer(Error::New("连接未建立或已断开")); }
};

Error TcpClient::sendCommand(const CallContext& ctx, const std::string& serialNo,
                             const std::string& tableId, const std::string& deviceId,
                             const model::CommandDefinition& command) {
  auto log = logger::WithContext(ctx);
  if (state_.load() != kConnected) return Error::New("连接未建立或已断开");
  auto custom = clientCtx_->deviceMgr.get()->GetCustomId(deviceId);
  if (!custom) return Error::New("未找到设备的自定义标识");
  std::string command_json;
  if (Error e = model::EncodeCommand(command, &command_json))
    return Error::Wrap(Sprintf("解析指令参数失败, %+v", e), e);
  if (log.Enabled(logger::Level::kDebug))
    log.Debugf("执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", tableId, *custom, serialNo,
               command_json);
  auto cmd = std::make_shared<PendingCommand>();
  cmd->ctx = ctx;
  cmd->serialNo = serialNo;
  cmd->tableId = tableId;
  cmd->custom = *custom;
  cmd->command_json = std::move(command_json);
  std::future<Error> answer = cmd->done.get_future();
  OnLoop([cmd = std::move(cmd)](TcpClient& c) {
    c.commands_.push_back(cmd);
    c.RunNextCommand();
  });
  return answer.get();
}

void TcpClient::RunNextCommand() {
  while (!commands_.empty() && !commandRunning_) {
    std::shared_ptr<PendingCommand> cmd = commands_.front();
    commands_.erase(commands_.begin());
    commandRunning_ = true;
    RunCommand(cmd);
    commandRunning_ = false;
  }
}

void TcpClient::RunCommand(const std::shared_ptr<PendingCommand>& cmd) {
  auto log = logger::WithContext(cmd->ctx);
  const std::string& tableId = cmd->tableId;
  const std::string& custom = cmd->custom;
  const std::string& serialNo = cmd->serialNo;
  std::vector<uint8_t> bytes;
  const bool debug = log.Enabled(logger::Level::kDebug);
  std::optional<std::string> shown;
  Error err = metrics::TimeScriptCall(metrics::Handler::kCommand, [&] {
    return CallCommandHandler(*commandVM_, serialNo, tableId, custom, cmd->command_json, &bytes,
                              debug ? &shown : nullptr);
  });
  if (err) {
    CountScriptError(metrics::Handler::kCommand, err);
    commandVM_->RenewIfOverBound();
  }
  if (shown)
    log.Debugf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 指令脚本执行结果为 %+v", tableId, custom,
               serialNo, *shown);
  if (err) return cmd->Answer(err);

  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. 开始发送数据, %d byte, %+v", tableId, custom,
            serialNo, bytes.size(), ByteList(bytes));
  if (!Conn()) return cmd->Answer(Error::New("连接未建立或已断开"));
  if (Error e = WriteLocked(bytes, nullptr)) {
    stats_->NoteError(e);
    return cmd->Answer(Error::Wrap(Sprintf("指令发送失败, %+v", e), e));
  }
  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. 数据已发送, %d byte", tableId, custom,
            serialNo, bytes.size());
  cmd->Answer(Error());
}

namespace {

// A wait of a write: from a script's native function, the isolate is released (and the loop
// handed on); on the loop outside a script, the loop is handed on. Stack only.
class WaitAway {
 public:
  WaitAway(loop::EventLoop* loop, v8::Isolate* script) {
    if (script != nullptr) {
      unlocked_.emplace(script);
    } else if (loop != nullptr && loop->HeldByThisThread()) {
      detached_.emplace(*loop, true);
    }
  }

 private:
  std::optional<script::ScriptIsolate::Unlocked> unlocked_;
  std::optional<loop::EventLoop::Detached> detached_;
};

}  // namespace

Error TcpClient::send(std::span<const uint8_t> bytes, v8::Isolate* waiting_script) {
  return WriteLocked(bytes, waiting_script);
}

Error TcpClient::WriteLocked(std::span<const uint8_t> bytes, v8::Isolate* script) {
  // The common case neither waits for the lock nor for room: written at once, on the loop.
  size_t written = 0;
  {
    std::unique_lock<std::mutex> lk(writeLock_, std::try_to_lock);
    if (lk.owns_lock()) {
      std::shared_ptr<tcp::TcpConn> conn = Conn();
      if (!conn) return Error::New("连接未建立或已断开");
      if (Error e = conn->WriteNow(bytes.data(), bytes.size(), &written)) return e;
      if (written == bytes.size()) {
        stats_->bytes_sent.Add(bytes.size());
        return Error();
      }
      // A partly written message must be finished before anyone else writes: the lock is kept
      // through the wait.
      WaitAway away(loop_, script);
      Error err = conn->WriteAll(bytes.data() + written, bytes.size() - written, WriteTimeout());
      if (!err) stats_->bytes_sent.Add(bytes.size());
      // The lock goes before the loop is taken back: nothing waits for the loop holding it.
      lk.unlock();
      return err;
    }
  }
  // Another writer holds the lock: wait for it, and for room, away from the loop.
  WaitAway away(loop_, script);
  std::unique_lock<std::mutex> lk(writeLock_);
  std::shared_ptr<tcp::TcpConn> conn = Conn();
  if (!conn) return Error::New("连接未建立或已断开");
  Error err = conn->WriteAll(bytes.data(), bytes.size(), WriteTimeout());
  if (!err) stats_->bytes_sent.Add(bytes.size());
  lk.unlock();
  return err;
}

}  // namespace tcd
