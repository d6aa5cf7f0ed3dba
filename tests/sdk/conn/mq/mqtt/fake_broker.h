#pragma once
// A loopback stand-in for an MQTT broker whose behaviour a test sets: it accepts every CONNECT,
// answers SUBSCRIBE, PINGREQ and (when told to) QoS 1 messages, records the packets it reads per
// connection, and lets the test send raw bytes or stop reading.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conn/mq/mqtt/mqtt_packet.h"
#include "tests/sdk/conn/mq/mqtt/tcp_proxy.h"

namespace tcd::testing {

namespace mqtt = tcd::mq::mqtt;

class FakeBroker {
 public:
  // What the broker does on the connection numbered `index` (from 0) once it sent CONNACK.
  using OnConnect = std::function<void(int index, FakeBroker& broker)>;

  explicit FakeBroker(OnConnect on_connect = {}) : on_connect_(std::move(on_connect)) {
    listener_ = ListenOnLoopback(&port_);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~FakeBroker() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
    for (int fd : fds_) close(fd);
  }

  int port() const { return port_; }

  // QoS 1 messages are acknowledged on the connections numbered `index` and later (0: all);
  // PINGREQ always is.
  void AcknowledgeFrom(int index) { acknowledge_from_ = index; }
  // While off, nothing more is read from the clients: their writes back up into their sockets.
  void Read(bool on) { reading_ = on; }

  // Sends raw bytes on connection `index`.
  void Send(int index, const std::string& bytes) {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = fds_.at(static_cast<size_t>(index));
    }
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  int connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(fds_.size());
  }
  // Waits until there are at least `n` connections.
  bool WaitForConnections(int n, std::chrono::seconds patience = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return static_cast<int>(fds_.size()) >= n; });
  }
  // The packets read whole on connection `index`, CONNECT first.
  std::vector<mqtt::Packet> Packets(int index) {
    std::lock_guard lock(mu_);
    if (static_cast<size_t>(index) >= packets_.size()) return {};
    return packets_[static_cast<size_t>(index)];
  }
  // The PUBLISH packets read whole on any connection.
  std::vector<mqtt::IncomingPublish> Published() {
    std::lock_guard lock(mu_);
    std::vector<mqtt::IncomingPublish> out;
    for (const auto& conn : packets_) {
      for (const auto& p : conn) {
        mqtt::IncomingPublish msg;
        if (p.type() == mqtt::kPublish && mqtt::ParsePublish(p, &msg).ok()) out.push_back(msg);
      }
    }
    return out;
  }

 private:
  void Accept() {
    while (!stopping_) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      int index = static_cast<int>(fds_.size());
      fds_.push_back(fd);
      packets_.emplace_back();
      sessions_.emplace_back([this, fd, index] { Serve(fd, index); });
      cv_.notify_all();
    }
  }

  void Serve(int fd, int index) {
    mqtt::PacketReader reader;
    char buf[65536];
    while (!stopping_) {
      if (!reading_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      reader.Append(std::string_view(buf, static_cast<size_t>(n)));
      Error err;
      while (std::optional<mqtt::Packet> packet = reader.Next(&err)) {
        {
          std::lock_guard lock(mu_);
          packets_[static_cast<size_t>(index)].push_back(*packet);
        }
        Answer(fd, index, *packet);
      }
      if (err) return;
    }
  }

  void Answer(int fd, int index, const mqtt::Packet& packet) {
    std::string reply;
    switch (packet.type()) {
      case mqtt::kConnect:
        reply = std::string("\x20\x02\x00\x00", 4);
        break;
      case mqtt::kPingreq:
        reply = std::string("\xd0\x00", 2);
        break;
      case mqtt::kSubscribe:
        reply = std::string("\x90\x03", 2) + packet.body.substr(0, 2) + std::string(1, '\0');
        break;
      case mqtt::kPublish: {
        mqtt::IncomingPublish msg;
        if (index >= acknowledge_from_ && mqtt::ParsePublish(packet, &msg).ok() && msg.qos == 1) {
          reply = mqtt::EncodeAck(mqtt::kPuback, msg.packet_id);
        }
        break;
      }
      default:
        break;
    }
    if (!reply.empty()) (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (packet.type() == mqtt::kConnect && on_connect_) on_connect_(index, *this);
  }

  OnConnect on_connect_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> acknowledge_from_{0};
  std::atomic<bool> reading_{true};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::vector<std::vector<mqtt::Packet>> packets_;
  std::vector<std::thread> sessions_;
};

}  // namespace tcd::testing
