#pragma once
// TcpClient: the driver's side of one TCP connection to one server address of a table. It owns a
// script runtime per handler, keeps the connection up (dialling, waiting the reconnect interval
// after each failure, reconnecting after every loss, backing off from a server whose connections
// end as soon as they are made), tells the connection handler about every
// change, runs the reception pipeline and the timers of each established connection, and
// serialises everything written to the socket.
//
// A client lives on the event loop of its runtimes' isolate for good: its socket is a
// non-blocking one watched by that loop, its timers are the loop's, and a command runs there
// too. Its tasks (connect, reception, each timer, commands) are sequences of loop callbacks; a
// callback whose script waits hands the loop on (see loop::EventLoop) and holds up only its own
// task meanwhile. The jobs are in files of their own: tcp_client.cc (making, starting, closing),
// tcp_client_dial.cc (dial and back-off, connection state), tcp_client_receive.cc (reception),
// tcp_client_command.cc (commands and writes), tcp_client_timer.cc (timers).

#include <v8-forward.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/model.h"
#include "internal/service/client_context.h"
#include "internal/service/loop/event_loop.h"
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
  // The same for many connections of a table at once: each one's runtimes are made on its own
  // loop, the loops side by side. One error slot per connection (empty: made); `out` gets null
  // where the making failed.
  static std::vector<Error> NewClients(
      const std::shared_ptr<const ClientContext>& clientCtx, const model::Model& modelConf,
      const std::shared_ptr<const script::Scripts>& scripts,
      const std::vector<std::pair<std::string, std::vector<std::string>>>& connections,
      std::vector<std::shared_ptr<TcpClient>>* out);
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
  // A Start that keeps the connection under a new group id: its lines and its runtimes' lines
  // carry the new one from the loop's next turn.
  void SetGroup(const std::string& group);
  // Waits until no script of the client runs any more (after shutdown); false at `until`.
  bool WaitScriptsIdle(std::chrono::steady_clock::time_point until);
  // Writes all bytes under the write lock. From a script's native function, pass its isolate:
  // a write that must wait (for the lock or for room) releases the isolate and hands the loop
  // on for the wait.
  [[nodiscard]] Error send(std::span<const uint8_t> bytes, v8::Isolate* waiting_script = nullptr);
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
  // The loop the client lives on.
  loop::EventLoop* loop() const { return loop_; }

  // The split handler's runtime. Exposed for the replay tool, which calls it on a connection of
  // its own to look at raw results.
  script::ScriptVM* splitRuntime() const { return splitVM_.get(); }
  // A split handler's result as the framing loop reads it. Exposed for the replay tool.
  tcp::SplitStep splitFunc(std::span<const uint8_t> data, bool ended);
  // Runs the parse handler on one packet and builds the Points.
  [[nodiscard]] Error parse(std::span<const uint8_t> packet, std::vector<entity::Point>* points);

 private:
  // The socket of the connection as the loop watches it: while dialling, its writability ends the
  // dial; once connected, its readability drives the reception.
  class SocketWatcher final : public loop::IoWatcher {
   public:
    SocketWatcher(std::shared_ptr<TcpClient> client, std::function<void(TcpClient&, uint32_t)> fn)
        : client_(std::move(client)), fn_(std::move(fn)) {}
    void OnIo(uint32_t events) override {
      std::shared_ptr<TcpClient> client = client_;
      if (client) fn_(*client, events);
    }
    // Lets the client go (the watcher may outlive its watch by a batch).
    void Drop() { client_.reset(); }

   private:
    std::shared_ptr<TcpClient> client_;
    std::function<void(TcpClient&, uint32_t)> fn_;
  };
  struct TimerTask;
  struct PendingCommand;
  TcpClient() = default;
  // Picks the connection's isolate and loop and fills in what needs no script engine.
  [[nodiscard]] static Error Prepare(std::shared_ptr<const ClientContext> clientCtx,
                                     const model::Model& modelConf,
                                     std::shared_ptr<const script::Scripts> scripts,
                                     std::string address, std::vector<std::string> deviceIds,
                                     std::shared_ptr<TcpClient>* out);
  // Makes the runtimes in the connection's isolate.
  [[nodiscard]] Error CreateRuntimes();

  // The runtimes the client has: connection, split, parse, command and the enabled timers'.
  std::vector<script::ScriptVM*> Runtimes() const;
  // Runs `fn` on the client's loop (at once when this thread holds it).
  void OnLoop(std::function<void(TcpClient&)> fn);
  // Begin and end of a piece of work that WaitTasks waits for.
  void TaskBegin();
  void TaskEnd();

  // --- connect task (tcp_client_dial.cc), on the loop ---
  void BeginConnect();
  void StartAttempts();
  void Attempt();
  void TryEndpoint(size_t i, Error last);
  void AttemptFailed(const Error& err);
  void Connected(int fd, const tcp::Endpoint& endpoint);
  // The connect task ends (the client was closed): what it holds on the loop is let go.
  void FinishConnectTask();
  // The wait before the next dial after `shortLived_` connections in a row that ended at once.
  std::chrono::seconds BackOff() const;
  void onConnectionStateChange(bool state);
  // Whether the connect task of generation `gen` is still the current one.
  bool Current(uint64_t gen) const { return gen == gen_ && state_.load() != kStopped; }

  // --- reception (tcp_client_receive.cc), on the loop ---
  void StartReception();
  void OnReadable();
  void EndReception(tcp::Framer::Stop stop);
  void processPacket(std::span<const uint8_t> packet);

  // --- timers (tcp_client_timer.cc), on the loop ---
  void startTimer(size_t i, model::TimerConfig config);
  void TimerTick(const std::shared_ptr<TimerTask>& t, bool advance);
  void CancelTimers();

  // --- commands (tcp_client_command.cc), on the loop ---
  void RunNextCommand();
  void RunCommand(const std::shared_ptr<PendingCommand>& cmd);
  // Writes `bytes` under the write lock; a write that must wait hands the loop on when this
  // thread holds it (`script`: from inside a script's native function).
  [[nodiscard]] Error WriteLocked(std::span<const uint8_t> bytes, v8::Isolate* script);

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

  std::shared_ptr<script::ScriptIsolate> isolate_;
  loop::EventLoop* loop_ = nullptr;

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
  // receiving anything, or whose split handler failed before any packet. The connect task waits
  // before dialling again while there are any.
  int shortLived_ = 0;
  // Whether those connections were ended by the split handler failing before any packet, rather
  // than by the server (the back-off line says which).
  bool splitFailing_ = false;

  // On the loop: the connect task's state.
  // Bumped at every new run of the connect task; callbacks of an older run do nothing.
  uint64_t gen_ = 0;
  CallContext connCtx_;
  int attempt_ = 0;
  std::vector<tcp::Endpoint> endpoints_;
  // The socket being dialled or read, as the loop watches it.
  std::shared_ptr<SocketWatcher> watcher_;
  int dial_fd_ = -1;
  loop::TimerHandle wait_timer_;
  bool connect_task_ = false;
  // While the connection handler hears true: a close meanwhile leaves the end of the connect task
  // to the code after the call, which lets the handler hear false.
  bool announcing_ = false;
  // Reception: the framer of the current connection; `receiving_` while a step of it runs (it may
  // wait in a script), `rearm_` when readiness came meanwhile and was put aside.
  std::unique_ptr<tcp::Framer> framer_;
  // The socket the reception reads: held here, since a close from another thread lets go of
  // `conn_` (the descriptor must stay open until the loop stopped watching it).
  std::shared_ptr<tcp::TcpConn> receiveConn_;
  std::chrono::steady_clock::time_point established_;
  // Of the current connection: packets cut, and whether the split handler failed.
  uint64_t packets_ = 0;
  bool splitFailed_ = false;
  bool receiving_ = false;
  bool rearm_ = false;
  std::vector<std::shared_ptr<TimerTask>> timers_;
  // Commands: one at a time through the command runtime, the others wait in order.
  bool commandRunning_ = false;
  std::vector<std::shared_ptr<PendingCommand>> commands_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace tcd
