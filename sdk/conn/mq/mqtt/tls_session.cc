#include "sdk/conn/mq/mqtt/tls_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sdk/utils/format.h"

namespace tcd::mq::mqtt {
namespace {

// Plain bytes per record: the most one TLS record carries, so small packets share a record and
// a large one needs no more than necessary.
constexpr size_t kRecord = 16 * 1024;
// Encrypted bytes a session holds for a full socket before Send takes no more (the writers then
// wait for the socket, as they would without TLS).
constexpr size_t kMaxBacklog = 64 * 1024;

constexpr const char* kCaFile = "mq.mqtt.tls.caFile";
constexpr const char* kCertFile = "mq.mqtt.tls.certFile";
constexpr const char* kKeyFile = "mq.mqtt.tls.keyFile";
constexpr const char* kClientCertificateWanted =
    " (服务器要求客户端证书, 请设置 mq.mqtt.tls.certFile 和 mq.mqtt.tls.keyFile)";

// OpenSSL's reason for the oldest error of this thread's queue, which then is cleared.
std::string Reason() {
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  if (const char* r = ERR_reason_error_string(e)) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A file of the settings, read whole (once per dial).
Error ReadSettingFile(const char* setting, const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error::New(Sprintf("%s 文件无法读取(%s): %s", setting, path, std::strerror(errno)));
  }
  out->clear();
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      close(fd);
      return Error::New(Sprintf("%s 文件无法读取(%s): %s", setting, path, std::strerror(err)));
    }
  }
  close(fd);
  return Error();
}

// Why a PEM file of the settings did not give what it should: none of the expected blocks (their
// header ends in `marker`), an encrypted key, or OpenSSL's reason.
std::string PemProblem(const std::string& pem, const char* marker, const char* none) {
  if (pem.find(marker) == std::string::npos) {
    ERR_clear_error();
    return none;
  }
  if (pem.find("ENCRYPTED") != std::string::npos) {
    ERR_clear_error();
    return "私钥已加密, 不支持带口令的私钥";
  }
  return Reason();
}

BioPtr MemoryBio(const std::string& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The authorities of the CA file, added to the context's store.
Error LoadAuthorities(SSL_CTX* ctx, const std::string& path) {
  std::string pem;
  if (Error err = ReadSettingFile(kCaFile, path, &pem)) return err;
  BioPtr bio = MemoryBio(pem);
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) {
    return Error::New(Sprintf("%s 不是有效的 PEM 证书文件(%s): %s", kCaFile, path, Reason()));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  if (added == 0) {
    return Error::New(Sprintf("%s 不是有效的 PEM 证书文件(%s): 文件中没有证书", kCaFile, path));
  }
  return Error();
}

// The client certificate (with the chain that may follow it in the file) and its key.
Error LoadClientCertificate(SSL_CTX* ctx, const std::string& cert_path,
                            const std::string& key_path) {
  std::string pem;
  if (Error err = ReadSettingFile(kCertFile, cert_path, &pem)) return err;
  BioPtr bio = MemoryBio(pem);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    return Error::New(Sprintf("%s 不是有效的 PEM 证书文件(%s): %s", kCertFile, cert_path,
                              PemProblem(pem, "CERTIFICATE-----", "文件中没有证书")));
  }
  int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) {
    return Error::New(Sprintf("%s 的证书无法使用(%s): %s", kCertFile, cert_path, Reason()));
  }
  while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, more);
  }
  ERR_clear_error();

  std::string key_pem;
  if (Error err = ReadSettingFile(kKeyFile, key_path, &key_pem)) return err;
  BioPtr key_bio = MemoryBio(key_pem);
  // No pass phrase is asked for (OpenSSL would prompt on the terminal): an encrypted key fails.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      key_bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  key_bio.reset();
  const std::string problem =
      key == nullptr ? PemProblem(key_pem, "PRIVATE KEY-----", "文件中没有私钥") : "";
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  if (key == nullptr) {
    return Error::New(Sprintf("%s 不是有效的 PEM 私钥文件(%s): %s", kKeyFile, key_path, problem));
  }
  used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Error::New(Sprintf("%s 的私钥与 %s 的证书不匹配(%s, %s): %s", kKeyFile, kCertFile,
                              key_path, cert_path, Reason()));
  }
  return Error();
}

bool IsIpAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// What the callbacks of a handshake saw, for the text of its failure.
struct HandshakeNotes {
  bool certificate_asked = false;  // The broker asked for a client certificate we do not have.
  std::string not_before;          // Of a certificate refused for its validity period.
  std::string not_after;
};

HandshakeNotes& NotesOf(SSL* ssl) { return *static_cast<HandshakeNotes*>(SSL_get_app_data(ssl)); }

std::string TimeText(const ASN1_TIME* t) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || t == nullptr || ASN1_TIME_print(bio.get(), t) != 1) return "?";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Notes the validity period of a certificate that verification refuses for it (the session has
// no peer certificate to ask afterwards).
int NoteVerification(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  const int err = X509_STORE_CTX_get_error(store);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr && cert != nullptr &&
      (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID)) {
    HandshakeNotes& notes = NotesOf(ssl);
    if (notes.not_after.empty()) {
      notes.not_before = TimeText(X509_get0_notBefore(cert));
      notes.not_after = TimeText(X509_get0_notAfter(cert));
    }
  }
  return ok;
}

// Why the broker's certificate was refused, with what to check.
std::string VerifyFailure(const HandshakeNotes& notes, long result, const std::string& name) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Sprintf(
          "服务器证书不是受信任的机构签发的(unknown authority: %s), 请检查 mq.mqtt.tls.caFile",
          X509_verify_cert_error_string(result));
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Sprintf("服务器证书已过期(expired, 有效期至 %s)", notes.not_after);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Sprintf("服务器证书尚未生效(not yet valid, 生效时间 %s)", notes.not_before);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Sprintf(
          "服务器证书与名称 %s 不符(name mismatch), 请检查 mq.mqtt.host 或 "
          "mq.mqtt.tls.serverName",
          name);
    default:
      return Sprintf("服务器证书验证失败: %s", X509_verify_cert_error_string(result));
  }
}

// What a TLS failure reported by the peer or the library most likely means for the operator.
std::string Hint(int reason) {
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
      return " (服务器的这个端口可能没有开启 TLS)";
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return kClientCertificateWanted;
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      return " (服务器不接受客户端证书)";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return " (服务器不支持 TLS 1.2 或更新的版本)";
    default:
      return "";
  }
}

}  // namespace

struct TlsContext::Impl {
  SSL_CTX* ctx = nullptr;
  std::string name;  // Checked against the broker's certificate.
  bool name_is_ip = false;
  bool verify = true;
  ~Impl() { SSL_CTX_free(ctx); }
};

TlsContext::~TlsContext() = default;

Error TlsContext::Load(const MqttTlsSettings& settings, const std::string& host,
                       std::shared_ptr<const TlsContext>* out) {
  ERR_clear_error();
  std::shared_ptr<TlsContext> made(new TlsContext());
  made->impl_ = std::make_unique<Impl>();
  Impl& impl = *made->impl_;
  impl.ctx = SSL_CTX_new(TLS_client_method());
  if (impl.ctx == nullptr) return Error::New(Sprintf("TLS 初始化失败: %s", Reason()));
  SSL_CTX_set_min_proto_version(impl.ctx, TLS1_2_VERSION);
  // No renegotiation: a write then never has to wait for the broker's handshake messages. An
  // end without close_notify is an ordinary closed connection (MQTT has its own framing).
  SSL_CTX_set_options(impl.ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Acknowledgements arrive in bursts under QoS 1: one read takes several records.
  SSL_CTX_set_read_ahead(impl.ctx, 1);

  if (settings.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(impl.ctx) != 1) {
      return Error::New(Sprintf("无法加载系统的受信任证书: %s", Reason()));
    }
  } else if (Error err = LoadAuthorities(impl.ctx, settings.ca_file)) {
    return err;
  }
  if (settings.cert_file.empty() != settings.key_file.empty()) {
    return Error::New(Sprintf("%s 和 %s 须同时设置(客户端证书和它的私钥)", kCertFile, kKeyFile));
  }
  if (!settings.cert_file.empty()) {
    if (Error err = LoadClientCertificate(impl.ctx, settings.cert_file, settings.key_file)) {
      return err;
    }
  }
  if (settings.cert_file.empty()) {
    // Without a certificate to show, note that the broker asked for one: a broker refusing the
    // session for the lack of it often just hangs up, without the alert that would say why.
    SSL_CTX_set_client_cert_cb(impl.ctx, [](SSL* ssl, X509**, EVP_PKEY**) {
      NotesOf(ssl).certificate_asked = true;
      return 0;
    });
  }
  impl.name = settings.server_name.empty() ? host : settings.server_name;
  impl.name_is_ip = IsIpAddress(impl.name);
  impl.verify = !settings.insecure_skip_verify;
  SSL_CTX_set_verify(impl.ctx, impl.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, NoteVerification);
  *out = std::move(made);
  return Error();
}

struct TlsSession::State {
  SSL* ssl = nullptr;
  HandshakeNotes notes;
  BIO* out = nullptr;  // Owned by ssl: where it puts encrypted bytes.
  ~State() { SSL_free(ssl); }
};

TlsSession::TlsSession(std::shared_ptr<const TlsContext> context, int fd)
    : context_(std::move(context)), state_(std::make_unique<State>()), fd_(fd) {
  const TlsContext::Impl& impl = *context_->impl_;
  SSL* ssl = SSL_new(impl.ctx);
  BIO* in = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl == nullptr || in == nullptr || out == nullptr) {
    // Out of memory: nothing sensible is left to do.
    std::abort();
  }
  SSL_set_bio(ssl, in, out);
  SSL_set_app_data(ssl, &state_->notes);
  state_->ssl = ssl;
  state_->out = out;
  if (impl.name_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), impl.name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, impl.name.c_str());
    if (impl.verify) {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, impl.name.c_str());
    }
  }
  SSL_set_connect_state(ssl);
}

TlsSession::~TlsSession() = default;

// Under mu_: moves what OpenSSL encrypted into the send buffer.
void TlsSession::DrainOutput() {
  size_t n = BIO_ctrl_pending(state_->out);
  if (n == 0) return;
  if (out_off_ > 0 && out_off_ == out_.size()) {
    out_.clear();
    out_off_ = 0;
  } else if (out_off_ > kMaxBacklog) {
    out_.erase(0, out_off_);
    out_off_ = 0;
  }
  size_t old = out_.size();
  out_.resize(old + n);
  int got = BIO_read(state_->out, out_.data() + old, static_cast<int>(n));
  out_.resize(old + static_cast<size_t>(std::max(got, 0)));
}

int TlsSession::FlushLocked() {
  if (broken_ != 0) return broken_;
  while (out_off_ < out_.size()) {
    ssize_t n =
        send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
      broken_ = errno;
      return broken_;
    }
    out_off_ += static_cast<size_t>(n);
  }
  out_.clear();
  out_off_ = 0;
  return 0;
}

int TlsSession::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

bool TlsSession::Backlogged() {
  std::lock_guard lock(mu_);
  return out_off_ < out_.size();
}

bool TlsSession::Buffered() {
  std::lock_guard lock(mu_);
  return more_;
}

std::string TlsSession::FailureText() {
  std::lock_guard lock(mu_);
  return failure_;
}

std::string TlsSession::MissingCertificateHint() {
  std::lock_guard lock(mu_);
  return state_->notes.certificate_asked ? kClientCertificateWanted : "";
}

// Under mu_: the text of a failed call whose SSL_get_error was `ssl_error`, with `sys` the
// errno it left.
std::string TlsSession::Failure(int ssl_error, int sys) {
  if (ssl_error == SSL_ERROR_SYSCALL && sys != 0) {
    ERR_clear_error();
    return std::strerror(sys);
  }
  if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return "服务器关闭了连接";
  }
  unsigned long e = ERR_peek_error();
  int reason = ERR_GET_REASON(e);
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long result = SSL_get_verify_result(state_->ssl);
    ERR_clear_error();
    return VerifyFailure(state_->notes, result, context_->impl_->name);
  }
  return Reason() + Hint(reason);
}

TlsSession::Step TlsSession::Handshake(std::string* failure) {
  std::lock_guard lock(mu_);
  ERR_clear_error();
  errno = 0;
  int rc = SSL_do_handshake(state_->ssl);
  int ssl_error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(state_->ssl, rc);
  const int sys = errno;
  if (ssl_error != SSL_ERROR_NONE && ssl_error != SSL_ERROR_WANT_READ &&
      ssl_error != SSL_ERROR_WANT_WRITE) {
    *failure = "TLS 握手失败, " + Failure(ssl_error, sys);
    // A broker that hangs up on a ClientHello (reading part of it: a reset) usually speaks plain
    // MQTT on that port.
    if (ssl_error == SSL_ERROR_ZERO_RETURN ||
        (ssl_error == SSL_ERROR_SYSCALL && (sys == 0 || sys == ECONNRESET))) {
      *failure += " (服务器的这个端口可能没有开启 TLS)";
    }
    // The alert that says why (unknown CA, bad certificate) goes to the broker, for its log.
    DrainOutput();
    (void)FlushLocked();
    return Step::kFailed;
  }
  DrainOutput();
  if (int err = FlushLocked(); err == EAGAIN) {
    return Step::kWantWrite;
  } else if (err != 0) {
    *failure = "TLS 握手失败, " + std::string(std::strerror(err));
    return Step::kFailed;
  }
  return ssl_error == SSL_ERROR_NONE ? Step::kDone : Step::kWantRead;
}

ssize_t TlsSession::Receive(char* buf, size_t n) {
  std::lock_guard lock(mu_);
  more_ = false;
  if (ended_ != kOpen) return Ended();
  size_t got = 0;
  while (got < n) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(state_->ssl, buf + got, static_cast<int>(std::min<size_t>(n - got, 1 << 30)));
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    int e = SSL_get_error(state_->ssl, r);
    const int sys = errno;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && sys == 0)) {
      ended_ = kClosed;
    } else if (e == SSL_ERROR_SYSCALL) {
      ended_ = sys;
    } else {
      failure_ = "TLS 错误, " + Failure(e, sys);
      ended_ = EPROTO;
    }
    break;
  }
  // Answers OpenSSL owes the broker (a key update) go out with the next flush.
  DrainOutput();
  more_ = got == n;
  // The bytes before an end come first; the end is reported by the next call.
  if (got > 0) return static_cast<ssize_t>(got);
  if (ended_ != kOpen) return Ended();
  errno = EAGAIN;
  return -1;
}

// Under mu_: what Receive reports once the session has ended.
ssize_t TlsSession::Ended() const {
  if (ended_ == kClosed) return 0;
  errno = ended_;
  return -1;
}

ssize_t TlsSession::Send(const iovec* iov, size_t n) {
  std::lock_guard lock(mu_);
  if (int err = FlushLocked(); err != 0 && err != EAGAIN) {
    errno = err;
    return -1;
  }
  size_t taken = 0;
  size_t i = 0;
  size_t off = 0;
  while (i < n && out_.size() - out_off_ < kMaxBacklog) {
    chunk_.clear();
    while (i < n && chunk_.size() < kRecord) {
      const size_t take = std::min(iov[i].iov_len - off, kRecord - chunk_.size());
      chunk_.append(static_cast<const char*>(iov[i].iov_base) + off, take);
      off += take;
      if (off == iov[i].iov_len) {
        ++i;
        off = 0;
      }
    }
    if (chunk_.empty()) break;
    ERR_clear_error();
    // Into memory: all or nothing, never "try again".
    int w = SSL_write(state_->ssl, chunk_.data(), static_cast<int>(chunk_.size()));
    if (w <= 0) {
      const int sys = errno;
      failure_ = "TLS 错误, " + Failure(SSL_get_error(state_->ssl, w), sys);
      errno = EPROTO;
      return -1;
    }
    taken += static_cast<size_t>(w);
    DrainOutput();
  }
  int err = FlushLocked();
  if (taken > 0) return static_cast<ssize_t>(taken);
  errno = err != 0 ? err : EAGAIN;
  return -1;
}

}  // namespace tcd::mq::mqtt
