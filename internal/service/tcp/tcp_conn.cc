/*
 * Opens TCP connections, moves bytes over them, shuts them down and sorts their errors into
 * suggestion classes. Dial goes through ResolveAddress, StartConnect, FinishConnect when the
 * connect is still pending, and Adopt, which makes the TcpConn that owns the descriptor. Each
 * socket is counted from StartConnect until CloseSocket, and that count limits new connections.
 * Close and Abort only shut the socket down, while the destructor releases the descriptor. Errors
 * carry numeric codes that TcpClientErrSuggest reads before it falls back to their text.
 */
#include "internal/service/tcp/tcp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sdk/utils/file_limit.h"
#include "sdk/utils/format.h"

namespace tcd::tcp {
namespace {

// Network error texts are written in lower case ("connection refused"), the form operators and
// the suggestion rules know.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Network errors carry a code from which TcpClientErrSuggest classifies them: the errno of a
// failed system call, or one of the driver's own conditions below.
constexpr int kErrnoCodeBase = 7100000;
// The range is half-open: ECONNREFUSED, 111 on Linux, becomes 7100111. The driver's own codes
// below lie under the base, so they cannot collide with an errno.
constexpr int kErrnoCodeEnd = kErrnoCodeBase + 4096;
constexpr int kIoTimeoutCode = 7099001;
constexpr int kClosedCode = 7099002;
constexpr int kEofCode = 7099003;

// The failure of a system call with errno `err`: `format` with `args` and the errno's text last,
// and the errno as the code.
template <class... Args>
Error SysError(int err, const char* format, const Args&... args) {
  // The errno's text is appended after `args`, so `format` needs one more %s than there are
  // arguments, at its end.
  return Error::New(Sprintf(format, args..., ErrnoText(err))).WithCode(kErrnoCodeBase + err);
}

// IPv6 hosts get brackets so that the port's colon stands apart, the same form SplitHostPort
// accepts. A family other than IPv4 and IPv6, including a zeroed structure, gives an empty text.
std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return Sprintf("%s:%d", host, port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return Sprintf("[%s]:%d", host, port);
  }
  return "";
}

// For "[v6]:502" the bracket closes at 3, giving host "v6" and port "502"; "[v6]" alone fails for
// want of a port. On false the outputs may already have been written, so callers must not use
// them.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
    // A second colon without brackets would be a bare IPv6 address, where the port cannot be told
    // from the last group.
    if (host->find(':') != std::string::npos) return false;
  }
  return !port->empty();
}

// Keep-alive probes, and the same bound on data the peer leaves unacknowledged: a peer that
// vanished without closing (power loss, a NAT entry dropped) is then noticed either way.
void SetKeepAlive(int fd, const ConnOptions& o) {
  // Linux accepts 1 to 32767 seconds for the idle time and the interval, and 1 to 127 probes;
  // values outside are clamped here because setsockopt would reject them.
  auto secs = [](std::chrono::seconds s) {
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(s.count(), 1), 32767));
  };
  const int on = 1;
  const int idle = secs(o.keep_alive_idle);
  const int interval = secs(o.keep_alive_interval);
  const int count = std::min(std::max(o.keep_alive_count, 1), 127);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // The time after which the probes would give up, in milliseconds: idle 30, interval 10 and count
  // 3 make 60 seconds, so 60000.
  const unsigned user_timeout = static_cast<unsigned>(idle + interval * count) * 1000u;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

constexpr const char* kSuggestTimeout =
    "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)";
constexpr const char* kSuggestRefused = "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放";
constexpr const char* kSuggestReset = "检查服务端设备是否超过了最大连接数";
constexpr const char* kSuggestClosed = "检查服务端设备是否关闭了连接";
constexpr const char* kSuggestFileLimit =
    "进程可打开的文件数已达上限(软限制 %s, 硬限制 %s): 提高硬限制(systemd 单元的 LimitNOFILE=, "
    "或启动前 ulimit -Hn), 驱动启动时会把软限制提到硬限制";

// Sockets opened by StartConnect and not yet passed to CloseSocket. Relaxed order is enough
// because the number guards no other data.
std::atomic<uint64_t> g_device_sockets{0};

}  // namespace

TcpConn::TcpConn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

// The descriptor is released here and not in Close, so its number cannot be reused for another
// file while a thread that holds this object is still inside recv, send or poll.
TcpConn::~TcpConn() {
  if (fd_ >= 0) CloseSocket(fd_);
}

// Only for descriptors that came from StartConnect: the count is unsigned, and an unmatched
// decrement at zero would wrap round and make the limit check refuse new connections.
void CloseSocket(int fd) {
  ::close(fd);
  g_device_sockets.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t OpenDeviceSockets() { return g_device_sockets.load(std::memory_order_relaxed); }

// With `numeric_only` no name service is asked, so the call does not wait on the network. A host
// name then returns no error but sets `needs_lookup` and leaves `out` untouched, so the caller
// must look at that flag before using the endpoints. Without it, getaddrinfo may block for as long
// as the resolver takes.
Error ResolveAddress(const std::string& address, bool numeric_only, std::vector<Endpoint>* out,
                     bool* needs_lookup) {
  *needs_lookup = false;
  std::string host, port;
  if (!SplitHostPort(address, &host, &port))
    return Error::New(
        Sprintf("dial tcp %s: address %s: missing port in address", address, address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc == EAI_NONAME && numeric_only) {
    *needs_lookup = true;
    return Error();
  }
  if (rc != 0) return Error::New(Sprintf("dial tcp: lookup %s: %s", host, gai_strerror(rc)));
  // Frees the list on every way out from here; it is set up after the error check because `res` is
  // only meaningful on success.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  out->clear();
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    e.text = AddrText(ai->ai_addr);
    out->push_back(std::move(e));
  }
  return Error();
}

// Returns a descriptor the caller now owns, or -1 with `err` set. When `in_progress` is true the
// caller must wait until the socket is writable and then ask FinishConnect for the result.
int StartConnect(const std::string& address, const Endpoint& endpoint, bool* in_progress,
                 Error* err) {
  *in_progress = false;
  const auto* sa = reinterpret_cast<const sockaddr*>(&endpoint.addr);
  const std::optional<uint64_t> limit = utils::CurrentFileLimit().soft;
  // Refuses early so that the driver can still open its own files. If 64 were reserved under a
  // limit of 1024, the 960th socket would be the last. The error carries the code of EMFILE, so it
  // gets the same suggestion as a failing socket(). An unknown limit skips the check.
  if (limit && OpenDeviceSockets() + kReservedDescriptors >= *limit) {
    *err =
        Error::New(Sprintf("dial tcp %s: socket: %s (%d device connections open, %d "
                           "descriptors kept for the driver's own files)",
                           address, ErrnoText(EMFILE), OpenDeviceSockets(), kReservedDescriptors))
            .WithCode(kErrnoCodeBase + EMFILE);
    return -1;
  }
  // Non-blocking, so that connect returns at once and the wait can be bounded by the caller;
  // close-on-exec keeps the socket out of programs the process starts.
  int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = SysError(errno, "dial tcp %s: socket: %s", address);
    return -1;
  }
  // Counted before connect, so that the CloseSocket on the failure path balances it.
  g_device_sockets.fetch_add(1, std::memory_order_relaxed);
  if (::connect(fd, sa, endpoint.len) == 0) return fd;
  if (errno == EINPROGRESS) {
    *in_progress = true;
    return fd;
  }
  *err = SysError(errno, "dial tcp %s: connect: %s", endpoint.text);
  // Comes after the error is built, because close may overwrite errno.
  CloseSocket(fd);
  return -1;
}

// To be called once poll has reported the socket. Reading SO_ERROR also clears it, so a second
// call could miss the failure. The descriptor stays open on error and remains the caller's to
// close.
Error FinishConnect(int fd, const Endpoint& endpoint) {
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error == 0) return Error();
  return SysError(so_error, "dial tcp %s: connect: %s", endpoint.text);
}

// Takes over the descriptor, which the TcpConn's destructor closes. An idle time of zero or less
// leaves keep-alive unset. Should getsockname fail, the zeroed structure makes the local address
// text empty.
std::shared_ptr<TcpConn> TcpConn::Adopt(int fd, const Endpoint& endpoint,
                                        const ConnOptions& options) {
  if (options.keep_alive_idle.count() > 0) SetKeepAlive(fd, options);
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  return std::shared_ptr<TcpConn>(
      new TcpConn(fd, AddrText(reinterpret_cast<sockaddr*>(&local)), endpoint.text));
}

// Tries the endpoints in the order the resolver gave them and returns the first that connects;
// null comes with `err` set to the last endpoint's failure. The context is looked at only while a
// connect is pending, so it does not interrupt the name lookup.
std::shared_ptr<TcpConn> TcpConn::Dial(const std::string& address, const CallContext& ctx,
                                       Error* err, const ConnOptions& options) {
  std::vector<Endpoint> endpoints;
  bool needs_lookup = false;
  if (Error e = ResolveAddress(address, false, &endpoints, &needs_lookup)) {
    *err = e;
    return nullptr;
  }
  Error last;
  for (const Endpoint& endpoint : endpoints) {
    bool in_progress = false;
    int fd = StartConnect(address, endpoint, &in_progress, &last);
    if (fd < 0) continue;
    if (in_progress) {
      // Wait for the operating system's verdict, looking at the context between short waits.
      for (;;) {
        if (ctx.Done()) {
          // Cancellation ends the whole dial, without trying the remaining endpoints.
          CloseSocket(fd);
          *err =
              Error::Wrap(Sprintf("dial tcp %s: operation was canceled", endpoint.text), ctx.Err());
          return nullptr;
        }
        pollfd p{fd, POLLOUT, 0};
        // Waits at most 100 ms, which bounds how late a cancelled context is noticed. A timeout or
        // an interrupting signal just starts another round.
        int n = poll(&p, 1, 100);
        if (n < 0 && errno != EINTR) {
          last = SysError(errno, "dial tcp %s: connect: %s", endpoint.text);
          break;
        }
        if (n > 0) {
          // Assigned on success too, which clears the error an earlier endpoint left in `last`;
          // otherwise the check below would close a good connection.
          last = FinishConnect(fd, endpoint);
          break;
        }
      }
      if (last) {
        CloseSocket(fd);
        continue;
      }
    }
    // Back to blocking mode: reads wait for data; Close() wakes them with shutdown().
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return Adopt(fd, endpoint, options);
  }
  *err = last ? last : Error::New(Sprintf("dial tcp %s: no address", address));
  return nullptr;
}

// Prefers the reason recorded by Abort, so that a thread woken by the shutdown reports why the
// connection went down. `op` appears only in the general text.
Error TcpConn::ClosedError(const char* op) const {
  {
    std::lock_guard<std::mutex> lk(reason_mu_);
    if (reason_) return reason_;
  }
  return Error::New(Sprintf("%s tcp %s->%s: use of closed network connection", op, local_, remote_))
      .WithCode(kClosedCode);
}

// Expects a blocking socket, as Dial leaves it, and `len` above zero, since recv returns 0 for an
// empty buffer and that would read as the end of the stream.
ReadOutcome TcpConn::Read(uint8_t* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) return ReadOutcome{static_cast<size_t>(n), false, Error()};
    if (n == 0) {
      // recv also returns 0 after our own shutdown; the flag tells that apart from the peer
      // closing.
      if (closed_.load()) return ReadOutcome{0, false, ClosedError("read")};
      return ReadOutcome{0, true, Error()};
    }
    if (errno == EINTR) continue;
    if (closed_.load()) return ReadOutcome{0, false, ClosedError("read")};
    return ReadOutcome{0, false, SysError(errno, "read tcp %s->%s: read: %s", local_, remote_)};
  }
}

ReadOutcome TcpConn::ReadNow(uint8_t* buf, size_t len) {
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking whatever mode the socket is in.
    ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
    if (n > 0) return ReadOutcome{static_cast<size_t>(n), false, Error()};
    if (n == 0) {
      if (closed_.load()) return ReadOutcome{0, false, ClosedError("read")};
      return ReadOutcome{0, true, Error()};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (closed_.load()) return ReadOutcome{0, false, ClosedError("read")};
      // Nothing to read yet: zero bytes with neither end nor error, so the caller waits for
      // readiness and tries again.
      return ReadOutcome{};
    }
    if (closed_.load()) return ReadOutcome{0, false, ClosedError("read")};
    return ReadOutcome{0, false, SysError(errno, "read tcp %s->%s: read: %s", local_, remote_)};
  }
}

// No error does not mean that all was sent. If the kernel takes 600 of 1000 bytes and then has no
// room, the call returns without error and `written` is 600; the caller goes on from there once
// the socket is writable. `written` is also right when an error is returned.
Error TcpConn::WriteNow(const void* data, size_t len, size_t* written) {
  *written = 0;
  auto* p = static_cast<const uint8_t*>(data);
  while (*written < len) {
    if (closed_.load()) return ClosedError("write");
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, whose
    // default action ends the process.
    ssize_t n = ::send(fd_, p + *written, len - *written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error();
      if (closed_.load()) return ClosedError("write");
      return SysError(errno, "write tcp %s->%s: write: %s", local_, remote_);
    }
    *written += static_cast<size_t>(n);
  }
  return Error();
}

// The timeout covers the whole call: the deadline is fixed once, and partial sends do not extend
// it. Zero or less means no limit. The steady clock keeps changes of the system time out of it.
Error TcpConn::WriteAll(const void* data, size_t len, std::chrono::milliseconds timeout) {
  auto* p = static_cast<const uint8_t*>(data);
  const bool bounded = timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (len > 0) {
    if (closed_.load()) return ClosedError("write");
    // With a deadline the socket is never waited on inside send(): poll bounds the wait.
    ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking socket without a deadline waits in the same short steps.
        const auto left = bounded ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                  : std::chrono::milliseconds(100);
        // Less than a full millisecond left is rounded down to zero and counts as expired.
        if (left.count() <= 0) {
          Error e = Error::New(Sprintf("write tcp %s->%s: i/o timeout", local_, remote_))
                        .WithCode(kIoTimeoutCode);
          // Part of the data may already be sent, so the connection is shut down with the timeout
          // as its reason, which later reads and writes then report.
          Abort(e);
          return e;
        }
        // Short waits, so that a Close() from another thread is seen promptly.
        pollfd pfd{fd_, POLLOUT, 0};
        // With 250 ms left the waits are 100, 100 and 50 ms, each followed by a new send and a new
        // look at closed_.
        if (poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) < 0 &&
            errno != EINTR)
          return Error::New(
              Sprintf("write tcp %s->%s: poll: %s", local_, remote_, ErrnoText(errno)));
        continue;
      }
      if (closed_.load()) return ClosedError("write");
      return SysError(errno, "write tcp %s->%s: write: %s", local_, remote_);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Error();
}

void TcpConn::Abort(Error reason) {
  {
    // The reason is stored before Close, so that a thread woken by the shutdown finds it. The
    // first reason is kept, and the error of a repeated Close is dropped.
    std::lock_guard<std::mutex> lk(reason_mu_);
    if (!reason_) reason_ = std::move(reason);
  }
  (void)Close();
}

Error TcpConn::Close() {
  // The exchange lets one caller through to the shutdown; later ones get an error. The flag is set
  // before the shutdown, so a reader woken by it sees a local close and not the peer's end of
  // stream.
  if (closed_.exchange(true))
    return Error::New(
        Sprintf("close tcp %s->%s: use of closed network connection", local_, remote_));
  // ENOTCONN means that the connection is already gone, which is what the caller wanted.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN)
    return SysError(errno, "close tcp %s->%s: %s", local_, remote_);
  return Error();
}

Error EofError() { return Error::New("EOF").WithCode(kEofCode); }

bool IsEof(const Error& err) {
  // Follows the chain of causes, comparing whole texts: a wrapper such as "read: EOF" does not
  // match by itself, only through a cause whose text is exactly "EOF".
  for (Error e = err; e; e = e.Cause()) {
    if (e.Text() == "EOF" || e.Text() == "unexpected EOF") return true;
  }
  return false;
}

namespace {

// The suggestion class of an error this file made, from its code; 0 for another error.
int ClassFromCode(const Error& err) {
  const std::optional<int> code = err.Code();
  if (!code) return 0;
  switch (*code) {
    case kIoTimeoutCode:
      return 2;
    case kClosedCode:
      return 4;
    case kEofCode:
      return 5;
    default:
      break;
  }
  // Codes outside the errno range were not made here, so 0 sends the error on to the text check.
  if (*code < kErrnoCodeBase || *code >= kErrnoCodeEnd) return 0;
  switch (*code - kErrnoCodeBase) {
    // EMFILE is the limit of the process, ENFILE that of the whole system; both get the suggestion
    // about file limits.
    case EMFILE:
    case ENFILE:
      return 6;
    case ECONNREFUSED:
      return 3;
    case EPIPE:
    case ECONNRESET:
      return 4;
    default:
      // An errno without a class of its own, such as EHOSTUNREACH, gives 1 and not 0, so its text
      // is not searched.
      return 1;
  }
}

// The class of an error from elsewhere, by its text (the forms other systems write too).
int ClassFromText(const Error& err) {
  const std::string& t = err.Text();
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  // The order of the checks decides when a text fits several: one with both "timeout" and "broken
  // pipe" gives 2.
  if (has("timeout")) return 2;
  if (has("An established connection was aborted by the software in your host machine") ||
      has("An existing connection was forcibly closed by the remote host") ||
      has("No connection could be made because the target machine actively refused it") ||
      has("connection refused"))
    return 3;
  if (has("broken pipe") || has("use of closed network connection") ||
      has("connection reset by peer"))
    return 4;
  if (IsEof(err)) return 5;
  return 1;
}

}  // namespace

// Classes 2 to 6 wrap the error with a suggestion for the operator; class 1 hands it back
// unchanged.
ErrSuggestion TcpClientErrSuggest(const Error& err) {
  int cls = ClassFromCode(err);
  if (cls == 0) cls = ClassFromText(err);
  switch (cls) {
    case 2:
      return {2, Error::NewLogError(kSuggestTimeout, 1, err)};
    case 3:
      return {3, Error::NewLogError(kSuggestRefused, 1, err)};
    case 4:
      return {4, Error::NewLogError(kSuggestReset, 1, err)};
    case 5:
      return {5, Error::NewLogError(kSuggestClosed, 1, err)};
    case 6: {
      // Read when the suggestion is made, so the text shows the limits in force now.
      const utils::FileLimit limit = utils::CurrentFileLimit();
      return {6, Error::NewLogError(Sprintf(kSuggestFileLimit, utils::FileLimitText(limit.soft),
                                            utils::FileLimitText(limit.hard)),
                                    1, err)};
    }
    default:
      return {1, err};
  }
}

}  // namespace tcd::tcp
