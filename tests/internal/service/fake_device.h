#pragma once
// A TCP server on 127.0.0.1 standing in for a device: accepts the driver's connections, collects
// what it receives and sends on demand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tcd::testing {

class FakeDevice {
 public:
  FakeDevice() : FakeDevice(0) {}
  // Listens on `port` (0: a free one), so a device can come back on the port it had before;
  // listening() tells whether the port could be taken.
  explicit FakeDevice(int port) {
    // Close-on-exec: a driver process spawned by the test must not keep the device's sockets
    // open, or a device that goes away would still accept connections.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    listening_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 listen(listen_fd_, 8) == 0;
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeDevice() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
    for (int fd : clients_) close(fd);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  bool listening() const { return listening_; }
  int accepted() {
    std::lock_guard<std::mutex> lk(mu_);
    return accepted_;
  }
  std::string received() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }
  void Send(const std::string& bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!clients_.empty()) (void)!write(clients_.back(), bytes.data(), bytes.size());
  }
  // Closes every open connection from the device's side.
  void DropClients() {
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : clients_) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
    clients_.clear();
  }
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(received_, accepted_); });
  }

 private:
  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lk(mu_);
        clients_.push_back(fd);
        ++accepted_;
        cv_.notify_all();
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        std::lock_guard<std::mutex> lk(mu_);
        if (n > 0) {
          received_.append(buf, n);
        } else {
          for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (*it == fds[i].fd) {
              close(*it);
              clients_.erase(it);
              break;
            }
          }
        }
        cv_.notify_all();
      }
    }
  }

  int listen_fd_;
  int port_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> clients_;
  int accepted_ = 0;
  std::string received_;
};

}  // namespace tcd::testing
