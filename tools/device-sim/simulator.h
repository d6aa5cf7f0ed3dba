#pragma once
// A fake TCP device: it listens, and to every client that connects it streams frames at a fixed
// rate and answers requests with canned responses. It can drop its clients and stop accepting
// new ones on demand, so that a driver's reconnect handling can be watched.
//
// All socket work happens on one thread that polls the listener, the clients and a wake-up
// pipe; the public calls only post a request to that thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/utils/errors.h"
#include "tools/device-sim/frame_text.h"
#include "tools/device-sim/generators.h"
#include "tools/device-sim/responses.h"

namespace tcd::device_sim {

struct SimulatorOptions {
  std::string host = "127.0.0.1";      // IPv4 address or a name that resolves to one
  uint16_t port = 0;                   // 0: any free port
  FrameSourceFactory source;           // empty: nothing is streamed, requests are still answered
  double rate = 1.0;                   // frames per second to each connection; 0: none
  std::optional<uint64_t> count;       // frames per connection; unset: no end
  std::optional<uint64_t> drop_after;  // close a connection after this many frames
  std::vector<ResponseRule> responses;
  bool verbose = false;  // log every frame sent
  // Receives one line per event, without a line end. Unset: lines go to stderr with the time.
  std::function<void(const std::string&)> log;
};

// Writes one line to stderr with the local time in front; safe from any thread.
void StderrLog(const std::string& line);

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds the listener and starts the worker thread.
  Error Start();
  // Closes every connection and the listener, and joins the worker. Idempotent.
  void Stop();

  // The bound address, valid after a successful Start.
  uint16_t port() const { return port_; }
  std::string address() const;

  // Closes the current connections; new ones are still accepted.
  void Drop();
  // Closes the current connections and the listener, so that connecting is refused.
  void Pause();
  // Listens again on the same port after Pause.
  void Resume();

 private:
  enum class Request { kDrop, kPause, kResume, kStop };
  struct Connection;
  using Clock = std::chrono::steady_clock;

  void Post(Request r);
  void Run();
  void Log(const std::string& line);
  Error OpenListener();
  void CloseListener();
  void AcceptAll();
  // Returns false when the connection is finished.
  bool ReadFrom(Connection& c);
  // Applies the commands among received bytes: "SET,<device>,interval,<seconds>" lines change
  // how often the connection gets a frame.
  void ApplyCommands(Connection& c, std::string_view text);
  bool Flush(Connection& c);
  bool SendDue(Connection& c, Clock::time_point now);
  void Close(Connection& c, const std::string& why);
  void CloseAll(const std::string& why);
  int PollTimeoutMs(Clock::time_point now) const;

  SimulatorOptions options_;
  Clock::duration period_{};
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  uint32_t ip_ = 0;  // network byte order
  uint16_t port_ = 0;
  uint64_t next_id_ = 1;
  std::list<std::unique_ptr<Connection>> connections_;  // worker thread only

  std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
  std::mutex log_mu_;
  std::thread worker_;
};

}  // namespace tcd::device_sim
