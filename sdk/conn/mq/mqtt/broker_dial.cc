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
      if (p[1].revents != 0) {
        uint64_t n;
        (void)!read(wake_fd, &n, sizeof n);
      }
      if (p[0].revents != 0) return true;
    }
  }
};

}  // namespace

Socket::~Socket() { close(fd); }

void Socket::Shutdown() const { shutdown(fd, SHUT_RDWR); }

std::string ErrnoText(int err) { return std::strerror(err); }

int PollMillis(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 1 << 30));
}

Error DialBroker(const DialTarget& target, int wake_fd, const std::function<bool()>& stopping,
                 SocketPtr* out, PacketReader* reader) {
  const auto deadline = Clock::now() + target.timeout;
  const Waiter waiter{wake_fd, stopping, deadline};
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
    auto candidate = std::make_shared<Socket>(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      failure = ErrnoText(errno);
      continue;
    }
    if (!waiter.Await(fd, POLLOUT, &failure)) continue;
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

  std::string connect = EncodeConnect(target.options);
  for (size_t off = 0; off < connect.size();) {
    ssize_t n = send(socket->fd, connect.data() + off, connect.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Error::New(Sprintf("连接 MQTT 服务器失败(%s): %s", target.address, ErrnoText(errno)));
    } else if (!waiter.Await(socket->fd, POLLOUT, &failure)) {
      return Error::New(Sprintf("连接 MQTT 服务器失败(%s): %s", target.address, failure));
    }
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
    if (!waiter.Await(socket->fd, POLLIN, &failure)) {
      return Error::New(Sprintf("连接 MQTT 服务器失败(%s): %s", target.address, failure));
    }
    char buf[512];
    ssize_t n = recv(socket->fd, buf, sizeof buf, 0);
    if (n == 0) {
      return Error::New(Sprintf("连接 MQTT 服务器失败(%s): 服务器关闭了连接", target.address));
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Error::New(Sprintf("连接 MQTT 服务器失败(%s): %s", target.address, ErrnoText(errno)));
    }
    if (n > 0) reader->Append(std::string_view(buf, static_cast<size_t>(n)));
  }
  *out = std::move(socket);
  return Error();
}

}  // namespace tcd::mq::mqtt
