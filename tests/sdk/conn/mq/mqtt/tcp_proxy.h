#pragma once
// A loopback TCP relay in front of a broker, so that a test can cut the client's connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tcd::testing {

// A socket listening on a free loopback port; the port goes to `*port`.
inline int ListenOnLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(fd, 8);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

class TcpProxy {
 public:
  TcpProxy(std::string upstream_host, int upstream_port)
      : host_(std::move(upstream_host)), upstream_port_(upstream_port) {
    listener_ = ListenOnLoopback(&port_);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~TcpProxy() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    DropAll();
    for (auto& t : relays_) t.join();
    for (int fd : fds_) close(fd);
  }

  int port() const { return port_; }

  // While held, nothing more is read from the clients: their writes back up into their sockets,
  // as with a broker that has stopped reading.
  void Hold(bool held) { held_ = held; }

  // Aborts every relayed connection with a reset, as when the peer's process dies with data
  // unread; new ones are still accepted.
  void ResetAll() {
    std::lock_guard lock(mu_);
    resetting_ = true;
    for (auto& t : relays_) t.join();
    relays_.clear();
    for (int fd : fds_) {
      linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      close(fd);
    }
    fds_.clear();
    resetting_ = false;
  }

  // Cuts every relayed connection; new ones are still accepted.
  void DropAll() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

 private:
  void Accept() {
    while (!stopping_) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
      if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(client);
        close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }

  // a is the client's side, b the broker's.
  void Relay(int a, int b) {
    char buf[4096];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (true) {
      // ResetAll closes the sockets itself.
      if (resetting_) return;
      fds[0].events = held_ ? 0 : POLLIN;
      int ready = poll(fds, 2, 20);
      if (ready < 0) break;
      if (ready == 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        // Without SIGPIPE: the other side may be gone already.
        open = n > 0 && send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    shutdown(a, SHUT_RDWR);
    shutdown(b, SHUT_RDWR);
  }

  std::string host_;
  int upstream_port_;
  int listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> resetting_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
};

}  // namespace tcd::testing
