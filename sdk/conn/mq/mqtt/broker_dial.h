#pragma once
// Opening an MQTT session: the TCP connection to the broker and the CONNECT/CONNACK exchange,
// apart from the client that keeps the session and writes into it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sdk/conn/mq/mqtt/mqtt_packet.h"
#include "sdk/utils/errors.h"

namespace tcd::mq::mqtt {

// The socket of one connection. The descriptor is closed when the last user lets go, so that a
// writer still holding it never writes into a descriptor the system has given to someone else.
struct Socket {
  explicit Socket(int f) : fd(f) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Wakes every reader and writer of the socket; they see the connection end.
  void Shutdown() const;
  const int fd;
};
using SocketPtr = std::shared_ptr<Socket>;

struct DialTarget {
  std::string host;
  std::string port;
  std::string address;  // As errors show it: tcp://host:port.
  ConnectOptions options;
  std::chrono::seconds timeout{20};  // For the whole exchange.
};

// The system's text for an errno value.
std::string ErrnoText(int err);

// Milliseconds for poll() until `deadline` (rounded up, so that a wait does not end just before
// its deadline and spin); -1 without one.
int PollMillis(std::optional<std::chrono::steady_clock::time_point> deadline);

// Dials the broker, sends CONNECT and waits for an accepting CONNACK, all within the target's
// time limit. `wake_fd` (an eventfd) interrupts the waits, which then give up when `stopping`
// says so. Bytes the broker sent after CONNACK stay in `reader`.
[[nodiscard]] Error DialBroker(const DialTarget& target, int wake_fd,
                               const std::function<bool()>& stopping, SocketPtr* out,
                               PacketReader* reader);

}  // namespace tcd::mq::mqtt
