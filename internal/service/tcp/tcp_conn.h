#pragma once
// A TCP client connection: dialled with cancellation, read by one task, written under the owner's
// lock, shut down from any thread. The descriptor is released only when the object is destroyed,
// so a read blocked in another thread never sees a reused descriptor.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/service/tcp/framing.h"
#include "sdk/context/call_context.h"
#include "sdk/utils/errors.h"

namespace tcd::tcp {

// Socket options of a device connection.
struct ConnOptions {
  // TCP keep-alive: the first probe after `keep_alive_idle` without traffic, then one every
  // `keep_alive_interval`; `keep_alive_count` unanswered probes end the connection, and so does
  // data left unacknowledged for as long. A zero idle time leaves keep-alive off.
  std::chrono::seconds keep_alive_idle{0};
  std::chrono::seconds keep_alive_interval{0};
  int keep_alive_count = 0;
};

// One address a name resolved to.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  // "ip:port" ("[v6]:port").
  std::string text;
};

// Splits "host:port" and resolves it. A numeric host is resolved at once; for a name, with
// `numeric_only` nothing is resolved and `*needs_lookup` is set (the lookup may block: run it
// where waiting is allowed), otherwise the system's resolver is asked.
[[nodiscard]] Error ResolveAddress(const std::string& address, bool numeric_only,
                                   std::vector<Endpoint>* out, bool* needs_lookup);

// Descriptors the device connections leave free under the process's open-file limit, for the
// manager link, the queue, the log files and the loops: a dial that would eat into them fails
// with "too many open files", as one the kernel refuses does, naming the limit.
inline constexpr uint64_t kReservedDescriptors = 256;

// A non-blocking connect to one endpoint: the socket, with `*in_progress` when the verdict comes
// later (the socket turns writable; then ask FinishConnect); -1 and `*err` on failure. The socket
// counts as a device socket until CloseSocket (or the TcpConn that adopted it) closes it.
int StartConnect(const std::string& address, const Endpoint& endpoint, bool* in_progress,
                 Error* err);
// Closes a socket StartConnect made.
void CloseSocket(int fd);
// The device sockets open in the process.
uint64_t OpenDeviceSockets();
// The verdict of a connect in progress, as a dial error ("dial tcp <ip:port>: connect: ...").
[[nodiscard]] Error FinishConnect(int fd, const Endpoint& endpoint);

class TcpConn : public ByteSource {
 public:
  ~TcpConn() override;

  // A connected socket made by StartConnect; it stays non-blocking (read with ReadNow and
  // WriteNow, or WriteAll, which waits for room).
  static std::shared_ptr<TcpConn> Adopt(int fd, const Endpoint& endpoint,
                                        const ConnOptions& options);

  // Opens a connection to "host:port" ("[v6]:port" for IPv6 literals). Only the operating
  // system's connect time-out applies; cancelling `ctx` abandons the attempt.
  static std::shared_ptr<TcpConn> Dial(const std::string& address, const CallContext& ctx,
                                       Error* err, const ConnOptions& options = {});

  ReadOutcome Read(uint8_t* buf, size_t len) override;
  // Reads what is there without waiting: nothing (n == 0, not ended) when no byte is there.
  ReadOutcome ReadNow(uint8_t* buf, size_t len);
  // Writes what fits now without waiting; `*written` tells how much.
  [[nodiscard]] Error WriteNow(const void* data, size_t len, size_t* written);
  int fd() const { return fd_; }
  // Writes every byte; the caller serialises writers. With a positive `timeout`, a write that
  // has not finished by then fails with an "i/o timeout" error and the connection is aborted
  // with that error (a peer that stopped reading is of no further use).
  [[nodiscard]] Error WriteAll(const void* data, size_t len,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // Shuts the connection down in both directions: a blocked read or write returns at once.
  [[nodiscard]] Error Close();
  // Shuts the connection down for `reason`: a read then reports that error instead of a closed
  // connection. Later calls keep the first reason.
  void Abort(Error reason);

  const std::string& LocalAddress() const { return local_; }
  const std::string& RemoteAddress() const { return remote_; }

 private:
  TcpConn(int fd, std::string local, std::string remote);
  Error ClosedError(const char* op) const;

  int fd_;
  std::atomic<bool> closed_{false};
  mutable std::mutex reason_mu_;
  Error reason_;
  std::string local_;
  std::string remote_;
};

// The end of the stream, as reads report it.
Error EofError();
// True when the error is, or wraps, the end of the stream or an unexpected end of it.
bool IsEof(const Error& err);

// Sorts a network error into a suggestion code (1 none, 2 time-out, 3 refused, 4 reset or too many
// connections, 5 closed by the server, 6 the process's open-file limit reached). For codes 2 to 6
// the returned error carries the operator suggestion and the notice focus and wraps the given
// error; for code 1 it is the given error.
struct ErrSuggestion {
  int code;
  Error error;
};
ErrSuggestion TcpClientErrSuggest(const Error& err);

}  // namespace tcd::tcp
