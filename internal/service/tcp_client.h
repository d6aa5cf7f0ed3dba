#pragma once
// TcpClient: the driver's side of one TCP connection to one server address of a table. It owns a
// script runtime per handler, keeps the connection up (dialling, waiting the reconnect interval
// after each failure, reconnecting after every loss, backing off from a server whose connections
// end as soon as they are made), tells the connection handler about every
// change, runs the reception pipeline and the timers of each established connection, and
// serialises everything written to the socket.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "internal/service/client_context.h"
#include "internal/service/script/script_vm.h"
#include "internal/service/tcp/framing.h"
#include "internal/service/tcp/tcp_conn.h"
#include "sdk/driver/entity/point.h"
#include "sdk/driver/metrics/driver_stats.h"

namespace tcd {

class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  enum State : int32_t { kStopped = 0, kStarted = 1, kConnected = 2 };

  // Creates the runtimes of the connection; the first failure is returned.
  [[nodiscard]] static Error newClient(std::shared_ptr<const ClientContext> clientCtx,
                                       const model::Model& modelConf,
                                       std::shared_ptr<const script::Scripts> scripts,
                                       std::string address, std::vector<std::string> deviceIds,
                                       std::shared_ptr<TcpClient>* out);
  ~TcpClient();

  // Binds the client object into the runtimes and launches the connect task.
  [[nodiscard]] Error start();
  // Only the binding part of start: lets the replay tool call the handlers without connecting.
  [[nodiscard]] Error BindClientObjects();
  // Stops the client for good: nothing reconnects afterwards.
  void close();
  // close, and closes the runtimes too: a handler call that runs now is terminated, and no script
  // of this client runs again (the driver's Stop and a new Start).
  void shutdown();
  // Waits until no script of the client runs any more (after shutdown); false at `until`.
  bool WaitScriptsIdle(std::chrono::steady_clock::time_point until);
  // Writes all bytes under the write lock.
  [[nodiscard]] Error send(std::span<const uint8_t> bytes);
  // Turns a command into bytes with the command handler and writes them.
  [[nodiscard]] Error sendCommand(const CallContext& ctx, const std::string& serialNo,
                                  const std::string& tableId, const std::string& deviceId,
                                  const model::CommandDefinition& command);

  int32_t state() const { return state_.load(); }
  const std::string& address() const { return address_; }
  const std::vector<std::string>& deviceIds() const { return deviceIds_; }
  const model::Model& modelConf() const { return modelConf_; }
  const ClientContext& clientCtx() const { return *clientCtx_; }
  const CallContext& loggerCtx() const { return loggerCtx_; }
  size_t maxBufferSize() const { return maxBufferSize_; }
  // What the connection counts, for the pages of the profiling server.
  const std::shared_ptr<metrics::ConnectionStats>& stats() const { return stats_; }

  // Waits until every task of the client has ended (after close); false on time-out.
  bool WaitTasks(std::chrono::milliseconds limit);

  // A split handler's result as the framing loop reads it. Exposed for the replay tool.
  tcp::SplitStep splitFunc(std::span<const uint8_t> data, bool ended);
  // Runs the parse handler on one packet and builds the Points.
  [[nodiscard]] Error parse(std::span<const uint8_t> packet, std::vector<entity::Point>* points);

 private:
  TcpClient() = default;

  void Launch(std::function<void()> task);
  // A task of Launch has ended (or could not start).
  void EndTask();
  // The runtimes the client has: connection, split, parse, command and the enabled timers'.
  std::vector<script::ScriptVM*> Runtimes() const;
  void connect();
  // The wait before the next dial after `shortLived_` connections in a row that ended at once.
  std::chrono::seconds BackOff() const;
  void receive(std::shared_ptr<tcp::TcpConn> conn, CallContext connCtx);
  void processPacket(std::span<const uint8_t> packet);
  void startTimer(size_t i, model::TimerConfig config, CallContext connCtx);
  void onConnectionStateChange(bool state);
  std::string RemoteAddress();
  std::shared_ptr<tcp::TcpConn> Conn();
  // The bound of one write to the device (zero: none).
  std::chrono::milliseconds WriteTimeout() const;

  std::shared_ptr<const ClientContext> clientCtx_;
  model::Model modelConf_;
  std::shared_ptr<const script::Scripts> scripts_;
  std::string address_;
  std::vector<std::string> deviceIds_;
  size_t maxBufferSize_ = 4096;
  CallContext loggerCtx_;
  std::atomic<int32_t> state_{kStopped};
  // Set by close: what fails from then on (calls ended by the shutdown, the reception ended by
  // closing the socket) is the client's own doing, not a fault to report.
  std::atomic<bool> closed_{false};
  std::shared_ptr<metrics::ConnectionStats> stats_;

  std::unique_ptr<script::ScriptVM> connVM_;
  std::unique_ptr<script::ScriptVM> parseVM_;
  std::unique_ptr<script::ScriptVM> splitVM_;
  std::unique_ptr<script::ScriptVM> commandVM_;
  std::vector<std::unique_ptr<script::ScriptVM>> timerVMs_;

  // The connection context of the current run of connect, with its cancel function.
  std::mutex ctx_mu_;
  CallContext ctx_;
  std::function<void()> cancelFn_;

  // Serialises the writers of the socket (commands, client.send); held only while writing, each
  // write bounded by the write deadline.
  std::mutex writeLock_;
  // Guards the stored connection and its remote address; never held while waiting on the socket,
  // so that closing never waits for a write.
  std::mutex connMu_;
  std::shared_ptr<tcp::TcpConn> conn_;
  // The remote address of the reception in progress, for log lines.
  std::string remote_;

  // Identical error lines of this connection within a minute: the first is written, the repeats
  // are counted and reported with the next one written after the minute.
  struct Repeats {
    std::chrono::steady_clock::time_point since;
    int suppressed = 0;
  };
  std::mutex repeatsMu_;
  std::map<std::string, Repeats> repeats_;
  // Whether to write the line with key `key` now; `*suppressed` gets the repeats not written
  // since it was last written.
  bool AdmitLine(const std::string& key, int* suppressed);
  // A handler call failed: counted, and kept as the connection's last error.
  void CountScriptError(metrics::Handler h, const Error& err);

  // Reconnect back-off: connections in a row that ended soon after being established without
  // receiving anything. The connect task waits before dialling again while there are any.
  int shortLived_ = 0;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace tcd
