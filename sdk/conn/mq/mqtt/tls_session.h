#pragma once
// TLS on the connection to the broker: the context made from the settings (whom to trust, the
// client certificate, what is verified) and the session on one socket. OpenSSL stays in the
// source file.
//
// The session is used by the client's reader and its writers at once; an OpenSSL session must
// not be, so every call takes the session's lock. Nothing in it blocks: the socket is
// non-blocking and what the caller must wait for comes back as EAGAIN (for the socket's poll).
// Encrypted bytes go to a buffer of the session first and from there to the socket, so a write
// never leaves OpenSSL half-way through a record that a later write would have to repeat: what
// Send took is on its way, like bytes handed to the kernel.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/conn/mq/mq_settings.h"
#include "sdk/utils/errors.h"

namespace tcd::mq::mqtt {

// Made anew for every dial, so that renewed files take effect at the next connection.
class TlsContext {
 public:
  // Reads the files the settings name. `host` is the broker's host, the name checked when the
  // settings give none. The error names the setting and the cause.
  [[nodiscard]] static Error Load(const MqttTlsSettings& settings, const std::string& host,
                                  std::shared_ptr<const TlsContext>* out);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  TlsContext() = default;
  friend class TlsSession;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TlsSession {
 public:
  // A client session on the connected socket `fd` (not owned).
  TlsSession(std::shared_ptr<const TlsContext> context, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  enum class Step { kDone, kWantRead, kWantWrite, kFailed };
  // One step of the handshake; on kFailed, *failure says why (the verification's cause when the
  // broker's certificate was refused).
  Step Handshake(std::string* failure);

  // Like recv(): bytes read (> 0), 0 when the broker closed the session, or -1 with errno
  // (EAGAIN: nothing complete yet; EPROTO: a TLS failure, see FailureText).
  ssize_t Receive(char* buf, size_t n);
  // Like sendmsg(): bytes taken, or -1 with errno (EAGAIN: the buffer is full and so is the
  // socket).
  ssize_t Send(const iovec* iov, size_t n);
  // Writes buffered bytes to the socket: 0 when none are left, EAGAIN, or the socket's errno.
  int Flush();
  // Bytes taken but not yet in the socket.
  bool Backlogged();
  // The last Receive stopped because the caller's buffer was full: more may be ready without
  // the socket becoming readable.
  bool Buffered();
  // The text of the last EPROTO.
  std::string FailureText();
  // When the broker asked for a client certificate and the settings name none: what to set,
  // for a session the broker ends without saying why. Empty otherwise.
  std::string MissingCertificateHint();

 private:
  int FlushLocked();
  void DrainOutput();
  std::string Failure(int ssl_error, int sys);
  ssize_t Ended() const;

  std::mutex mu_;
  std::shared_ptr<const TlsContext> context_;
  struct State;
  std::unique_ptr<State> state_;
  int fd_;
  std::string out_;  // Encrypted, not yet written from out_off_ on.
  size_t out_off_ = 0;
  std::string chunk_;  // Plain bytes gathered into one record.
  int broken_ = 0;     // The socket's errno once writing failed.
  bool more_ = false;
  // Reading: kOpen, kClosed (the broker ended the session) or the errno of the failure.
  static constexpr int kOpen = 0;
  static constexpr int kClosed = -1;
  int ended_ = kOpen;
  std::string failure_;
};

}  // namespace tcd::mq::mqtt
