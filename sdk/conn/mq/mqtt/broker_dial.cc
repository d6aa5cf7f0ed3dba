/*
 * Opens an MQTT session in stages that share one deadline: resolve the host, try its addresses
 * until one connects, run the TLS handshake if configured, send CONNECT and read the CONNACK. The
 * descriptor is non-blocking, so each stage attempts its I/O first and calls the waiter only when
 * it cannot go on. Socket hides whether bytes pass through a TLS session or straight to the
 * kernel. The session has to be attached before the first Send or Receive.
 */
#include "sdk/conn/mq/mqtt/broker_dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "sdk/conn/mq/mqtt/tls_session.h"
#include "sdk/utils/format.h"

namespace tcd::mq::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for a socket until a deadline, giving up when the client stops.
struct Waiter {
  int wake_fd;
  const std::function<bool()>& stopping;
  Clock::time_point deadline;

  // Whether `fd` became ready for `events`; otherwise *failure says why not.
  bool Await(int fd, short events, std::string* failure) const {
    // Stop request and deadline are checked again on every pass, so a wake-up or an interrupted
    // poll just costs another round.
    while (true) {
      if (stopping()) {
        *failure = "客户端已关闭";
        return false;
      }
      if (Clock::now() >= deadline) {
        *failure = "连接超时";
        return false;
      }
      pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
      if (poll(p, 2, PollMillis(deadline)) < 0 && errno != EINTR) {
        *failure = ErrnoText(errno);
        return false;
      }
      // Without this read the eventfd would stay readable and poll would return at once each time.
      // The wake-up itself decides nothing; stopping() does on the next pass.
      if (p[1].revents != 0) {
        uint64_t n;
        (void)!read(wake_fd, &n, sizeof n);
      }
      // POLLERR and POLLHUP count as ready too; the caller's next operation on the socket brings
      // out the actual error.
      if (p[0].revents != 0) return true;
    }
  }
};

}  // namespace

Socket::Socket(int f) : fd(f) {}

Socket::~Socket() {
  // The session was built on this descriptor, so it goes first; left to member destruction, it
  // would outlive the close.
  tls_.reset();
  close(fd);
}

void Socket::Shutdown() const { shutdown(fd, SHUT_RDWR); }

void Socket::UseTls(std::unique_ptr<TlsSession> session) { tls_ = std::move(session); }

ssize_t Socket::Receive(char* buf, size_t n) {
  if (tls_) return tls_->Receive(buf, n);
  return recv(fd, buf, n, MSG_DONTWAIT);
}

ssize_t Socket::Send(const iovec* iov, size_t n) {
  if (tls_) return tls_->Send(iov, n);
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = n;
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
  // end the process.
  return sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool Socket::Backlogged() const { return tls_ && tls_->Backlogged(); }

int Socket::Flush() { return tls_ ? tls_->Flush() : 0; }

bool Socket::Buffered() const { return tls_ && tls_->Buffered(); }

std::string Socket::FailureText(int err) const {
  if (err == EPROTO && tls_) return tls_->FailureText();
  return ErrnoText(err);
}

std::string ErrnoText(int err) { return std::strerror(err); }

int PollMillis(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // With 2.7 ms left the cast gives 2 and the wait is 3; a deadline 5 ms past gives -4, clamped to
  // 0, never the -1 that means no limit. The upper bound keeps the value within int.
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 1 << 30));
}

Error DialBroker(const DialTarget& target, int wake_fd, const std::function<bool()>& stopping,
                 SocketPtr* out, PacketReader* reader) {
  const auto deadline = Clock::now() + target.timeout;
  const Waiter waiter{wake_fd, stopping, deadline};
  std::shared_ptr<const TlsContext> tls;
  if (target.tls) {
    if (Error err = TlsContext::Load(*target.tls, target.host, &tls)) return err;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found); rc != 0) {
    return Error::New(Sprintf("连接 MQTT 服务器失败(%s): %s", target.address, gai_strerror(rc)));
  }
  std::string failure = "no address";
  SocketPtr socket;
  for (addrinfo* a = found; a != nullptr && !socket; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = ErrnoText(errno);
      continue;
    }
    // From here the wrapper owns the descriptor, so each `continue` below closes it.
    auto candidate = std::make_shared<Socket>(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      failure = ErrnoText(errno);
      continue;
    }
    if (!waiter.Await(fd, POLLOUT, &failure)) continue;
    // Writability only says that the non-blocking connect finished; SO_ERROR tells whether it
    // succeeded.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      failure = ErrnoText(so_error);
      continue;
    }
    socket = std::move(candidate);
  }
  freeaddrinfo(found);
  if (!socket) return Error::New(Sprintf("连接 MQTT 服务器失败(%s): %s", target.address, failure));
  int one = 1;
  setsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto fail = [&](const std::string& why) {
    return Error::New(Sprintf("连接 MQTT 服务器失败(%s): %s", target.address, why));
  };
  if (tls) {
    socket->UseTls(std::make_unique<TlsSession>(tls, socket->fd));
    while (true) {
      TlsSession::Step step = socket->tls()->Handshake(&failure);
      if (step == TlsSession::Step::kDone) break;
      if (step == TlsSession::Step::kFailed) return fail(failure);
      // TLS may need to read while sending or the reverse, so the step chooses the direction to
      // wait for.
      short events = step == TlsSession::Step::kWantRead ? POLLIN : POLLOUT;
      if (!waiter.Await(socket->fd, events, &failure)) return fail(failure);
    }
  }

  // A broker that wants a client certificate may end the session right after the handshake
  // without an alert: the failure then says what the broker asked for.
  auto ended = [&](std::string why) {
    if (socket->tls() != nullptr) why += socket->tls()->MissingCertificateHint();
    return fail(why);
  };

  const std::string connect = EncodeConnect(target.options);
  size_t off = 0;
  while (off < connect.size() || socket->Backlogged()) {
    int err;
    if (off < connect.size()) {
      iovec iov{const_cast<char*>(connect.data() + off), connect.size() - off};
      ssize_t n = socket->Send(&iov, 1);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      // A send that takes nothing is treated like a full socket, so the loop waits instead of
      // spinning.
      err = n < 0 ? errno : EAGAIN;
    } else if ((err = socket->Flush()) == 0) {
      break;
    }
    if (err != EAGAIN && err != EINTR) return ended(socket->FailureText(err));
    if (!waiter.Await(socket->fd, POLLOUT, &failure)) return fail(failure);
  }
  while (true) {
    Error err;
    if (std::optional<Packet> packet = reader->Next(&err)) {
      uint8_t rc = 0;
      if (Error e = ParseConnack(*packet, &rc)) return e;
      if (rc != 0) return Error::New(ConnackText(rc));
      break;
    }
    if (err) return err;
    // Decrypted bytes may be waiting while the socket itself has nothing to read; polling then
    // could stall until the deadline.
    if (!socket->Buffered() && !waiter.Await(socket->fd, POLLIN, &failure)) return fail(failure);
    char buf[512];
    ssize_t n = socket->Receive(buf, sizeof buf);
    if (n == 0) return ended("服务器关闭了连接");
    if (n < 0 && errno == EPROTO) return fail(socket->FailureText(errno));
    if (n < 0 && errno != EAGAIN && errno != EINTR) return ended(socket->FailureText(errno));
    if (n > 0) reader->Append(std::string_view(buf, static_cast<size_t>(n)));
  }
  *out = std::move(socket);
  // Earlier returns leave *out untouched, and the local pointer closes any open connection.
  return Error();
}

}  // namespace tcd::mq::mqtt
