#pragma once
// Opening an MQTT session: the TCP connection to the broker and the CONNECT/CONNACK exchange,
// apart from the client that keeps the session and writes into it.

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sdk/conn/mq/mq_settings.h"
#include "sdk/conn/mq/mqtt/mqtt_packet.h"
#include "sdk/utils/errors.h"

namespace tcd::mq::mqtt {

class TlsSession;

// The socket of one connection: plain, or with TLS on it. The descriptor is closed when the last
// user lets go, so that a writer still holding it never writes into a descriptor the system has
// given to someone else. The reader and the writers use it at once; a TLS session serialises
// them itself, the plain socket needs nothing.
class Socket {
 public:
  explicit Socket(int f);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Wakes every reader and writer of the socket; they see the connection end.
  void Shutdown() const;

  // Like recv() without waiting: bytes read, 0 when the broker closed the connection, -1 with
  // errno (EAGAIN: nothing yet).
  ssize_t Receive(char* buf, size_t n);
  // Like sendmsg() without waiting: bytes taken, or -1 with errno (EAGAIN: no room).
  ssize_t Send(const iovec* iov, size_t n);
  // TLS: bytes Send took that wait for room in the socket; written by Flush (0, EAGAIN or the
  // errno of a broken connection). A plain socket has none.
  bool Backlogged() const;
  int Flush();
  // TLS: the last Receive filled the buffer it was given and more may be ready without the
  // socket becoming readable.
  bool Buffered() const;
  // The text of an errno that Receive, Send or Flush reported.
  std::string FailureText(int err) const;

  // Puts TLS on the connected socket (before anyone else uses it).
  void UseTls(std::unique_ptr<TlsSession> session);
  TlsSession* tls() const { return tls_.get(); }

  const int fd;

 private:
  std::unique_ptr<TlsSession> tls_;
};
using SocketPtr = std::shared_ptr<Socket>;

struct DialTarget {
  std::string host;
  std::string port;
  std::string address;  // As errors show it: tcp://host:port, or tls://host:port.
  ConnectOptions options;
  // With TLS when set.
  std::optional<MqttTlsSettings> tls;
  std::chrono::seconds timeout{20};  // For the whole exchange.
};

// The system's text for an errno value.
std::string ErrnoText(int err);

// Milliseconds for poll() until `deadline` (rounded up, so that a wait does not end just before
// its deadline and spin); -1 without one.
int PollMillis(std::optional<std::chrono::steady_clock::time_point> deadline);

// Dials the broker, sends CONNECT and waits for an accepting CONNACK, all within the target's
// time limit. With TLS, the files are read before the dial (their errors name the setting) and
// the handshake comes before CONNECT. `wake_fd` (an eventfd) interrupts the waits, which then give
// up when `stopping` says so. Bytes the broker sent after CONNACK stay in `reader`.
[[nodiscard]] Error DialBroker(const DialTarget& target, int wake_fd,
                               const std::function<bool()>& stopping, SocketPtr* out,
                               PacketReader* reader);

}  // namespace tcd::mq::mqtt
