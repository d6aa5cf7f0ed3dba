#include "sdk/conn/mq/mqtt/mqtt_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "sdk/conn/mq/mqtt/broker_dial.h"
#include "sdk/conn/mq/mqtt/mqtt_packet.h"
#include "sdk/conn/mq/mqtt/outgoing_queue.h"
#include "sdk/conn/mq/publish_batch.h"
#include "sdk/conn/mq/topic.h"
#include "sdk/utils/blocking_region.h"
#include "sdk/utils/format.h"

namespace tcd::mq::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kDefaultKeepAlive{60};
constexpr std::chrono::seconds kDefaultConnectTimeout{20};
// A PINGREQ unanswered for this long (or for the keep-alive interval, when shorter) means the
// connection is dead.
constexpr std::chrono::seconds kPingTimeout{10};
constexpr milliseconds kDisconnectGrace{250};
// Packets from the broker are small: the client subscribes to nothing in the driver. A longer one
// ends the session rather than the reader buffering up to the protocol's 256 MB.
constexpr size_t kMaxIncoming = 64 * 1024;
// With QoS 1, a broker that answers pings but acknowledges nothing for this many keep-alive
// intervals, while messages await acknowledgement, gets a new connection (and the messages again).
constexpr int kAckIntervals = 3;
// Reconnection: the first attempt a second after the loss, then twice the wait each time.
constexpr std::chrono::seconds kMinRetry{1};
constexpr std::chrono::seconds kMaxRetry{600};
// Packets per sendmsg call, and batches one writer takes before it leaves the rest to others.
constexpr size_t kMaxIov = 256;
// Messages a publish batch may leave queued before a publisher writes them anyway.
constexpr size_t kMaxHeld = 256;
constexpr int kMaxWriterRounds = 16;

using mqtt::ErrnoText;
using mqtt::Outcome;
using mqtt::Outgoing;
using mqtt::PollMillis;
using mqtt::SocketPtr;

// How a writer treats a full socket: leave the rest queued, or wait for room (until the
// deadline, if there is one).
enum class WriteMode { kNoWait, kWait };

// A SUBSCRIBE or UNSUBSCRIBE waiting for its acknowledgement.
struct PendingAck {
  bool done = false;
  Error err;
};

class MqttClient final : public MQ, public BatchedWriter {
 public:
  explicit MqttClient(const MqttSettings& settings)
      : out_(settings.qos == 1 ? 1 : 0, settings.buffer_size) {}
  ~MqttClient() override {
    Close();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  Error Start(const MqttSettings& settings) {
    if (settings.qos != 0 && settings.qos != 1)
      return Error::New(Sprintf("mq.mqtt.qos 只能是 0 或 1, 而不是 %d", settings.qos));
    target_.host = settings.host;
    target_.port = std::to_string(settings.port);
    target_.address =
        Sprintf("%s://%s:%d", settings.tls.enable ? "tls" : "tcp", settings.host, settings.port);
    if (settings.tls.enable) {
      target_.tls = settings.tls;
      if (settings.tls.insecure_skip_verify) {
        logger::Warnf(
            "mq.mqtt.tls.insecureSkipVerify 已开启: 不验证 MQTT 服务器的证书和名称, "
            "连接可能被冒充的服务器截获");
      }
    }
    keep_alive_ =
        settings.keep_alive > 0 ? std::chrono::seconds(settings.keep_alive) : kDefaultKeepAlive;
    connect_timeout_ = settings.connect_timeout > 0 ? std::chrono::seconds(settings.connect_timeout)
                                                    : kDefaultConnectTimeout;
    ping_timeout_ = std::min<std::chrono::seconds>(keep_alive_, kPingTimeout);
    ack_timeout_ = keep_alive_ * kAckIntervals;
    target_.timeout = connect_timeout_;
    target_.options.keep_alive_seconds =
        static_cast<uint16_t>(std::min<int64_t>(keep_alive_.count(), 65535));
    if (!settings.username.empty()) target_.options.username = settings.username;
    if (!settings.password.empty()) target_.options.password = settings.password;
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return Error::New(Sprintf("eventfd: %s", ErrnoText(errno)));

    mqtt::PacketReader reader(kMaxIncoming);
    SocketPtr socket;
    if (Error err = Connect(&socket, &reader)) return err;
    {
      std::lock_guard lock(mu_);
      conn_ = socket;
      last_sent_ = Clock::now();
    }
    events_thread_ = std::jthread([this](std::stop_token stop) { RunEvents(stop); });
    Post(Event{true, ""});
    io_thread_ = std::jthread([this, socket, r = std::move(reader)]() mutable {
      RunSession(std::move(socket), std::move(r));
    });
    return Error();
  }

  void Close() {
    std::call_once(closed_, [this] {
      SocketPtr socket;
      {
        std::unique_lock lock(mu_);
        shut_ = true;
        if (size_t n = out_.DiscardBuffer(); n > 0) {
          logger::Warnf("MQTT 客户端关闭, 离线缓存中 %d 条消息未发送", n);
        }
        socket = conn_;
        if (socket) {
          // Work in progress gets a short while to reach the broker, then the session ends.
          out_.Enqueue(Outgoing{std::string(mqtt::DisconnectPacket())});
          const auto until = Clock::now() + kDisconnectGrace;
          while (out_.CanWrite() && conn_ == socket && Clock::now() < until) {
            WriteOrWait(lock, until);
          }
          // TLS: the last bytes may wait in the session rather than the socket.
          if (conn_ == socket) (void)socket->Flush();
        }
      }
      Wake();
      if (io_thread_.joinable()) io_thread_.join();
      {
        std::lock_guard lock(mu_);
        if (socket) socket->Shutdown();
        conn_.reset();
        const mqtt::OutgoingQueue::Leftover left = out_.FailAll("MQTT 客户端已关闭");
        if (left.unwritten > 0) logger::Warnf("MQTT 客户端关闭, %d 条消息未发出", left.unwritten);
        if (left.unacknowledged > 0)
          logger::Warnf("MQTT 客户端关闭, %d 条消息未得到服务器确认", left.unacknowledged);
        FailRequests("MQTT 客户端已关闭");
      }
      cv_.notify_all();
      if (events_thread_.joinable()) {
        events_thread_.request_stop();
        events_cv_.notify_all();
        events_thread_.join();
      }
    });
  }

  void Callback(std::shared_ptr<MQCallback> observer) override {
    std::unique_lock lock(observers_mu_);
    observers_.push_back(std::move(observer));
  }

  Error Consume(const CallContext& ctx, const std::vector<std::string>& topic_params, int split_n,
                MQHandler handler) override {
    std::string topic = JoinTopic(topic_params, "/");
    {
      // Routed before the subscription is acknowledged: retained messages follow the ack at once.
      std::lock_guard lock(routes_mu_);
      routes_.push_back(Route{topic, split_n, std::move(handler)});
    }
    if (Error err = Request(ctx, mqtt::kSubscribe, topic)) {
      RemoveRoute(topic);
      return err;
    }
    return Error();
  }

  // Publishing writes from the caller's thread: a caller that finds no write in progress writes
  // every queued packet itself (without waiting for a slow socket: what does not fit is left to
  // the session's thread), and a caller that finds one in progress leaves its message to that
  // writer. So a message costs no thread switch, and under load one system call carries many.
  //
  // While the broker is unreachable (or earlier buffered messages are still ahead), the message
  // goes to the offline buffer and counts as handed over; it is sent after reconnection, in
  // order. Messages accepted but not yet written survive a lost connection too and go first; only
  // the one whose writing the connection cut is lost (and logged), as are bytes already in the
  // socket (QoS 0). Once kMaxQueued messages (or kMaxQueuedBytes) wait to be written, the
  // publisher writes or waits until the backlog is below that again, within the context's deadline.
  //
  // Within a publish batch (publish_batch.h) a caller leaves its message queued for the batch's
  // flush, up to kMaxHeld queued messages: the messages of one device read go out in one write.
  //
  // With the buffer off, every publish waits for its own message and reports its failure.
  //
  // With QoS 1 (mq.mqtt.qos 1) a message counts as delivered only once the broker acknowledged it:
  // messages written and not acknowledged when the connection is lost go first on the next
  // connection, marked as duplicates, in their order, and so does the one whose writing was cut.
  // Nothing is lost to a broker cut or restart, but the broker may get a message twice (when its
  // acknowledgement was lost). Up to QueueLimits::max_inflight messages await acknowledgement at a
  // time; they count towards the backlog that makes publishers wait.
  Error Publish(const CallContext& ctx, const std::vector<std::string>& topic_params,
                const std::string& payload) override {
    std::string topic = JoinTopic(topic_params, "/");
    if (Error err = mqtt::CheckTopicName(topic)) return err;
    if (Error err = mqtt::CheckPublishSize(topic, payload, out_.qos())) return err;
    Outgoing message{mqtt::EncodePublish(topic, payload, out_.qos())};
    const std::optional<Clock::time_point> deadline = ctx.Deadline();

    std::unique_lock lock(mu_);
    if (shut_) return Error::New("MQTT 客户端已关闭");
    if (out_.buffer_size() == 0) {
      if (!conn_) return Error::New("MQTT 未连接");
      out_.Enqueue(std::move(message));
      return AwaitOutcome(lock, out_.TrackLast(), deadline);
    }
    if (!conn_ || out_.buffered() > 0) {
      out_.Buffer(std::move(message));
      return Error();
    }
    out_.Enqueue(std::move(message));
    // A publisher that will wait for the backlog keeps hold of its message, so that it can take it
    // back if its deadline passes first.
    const std::shared_ptr<Outcome> mine = out_.Backlogged() ? out_.TrackLast() : nullptr;
    // In a publish batch the message waits for the batch's flush (or a writer that comes first).
    const bool held = out_.queued() < kMaxHeld && PublishBatch::Join(*this);
    if (!held && WriteNow()) WriteOut(lock, conn_, WriteMode::kNoWait, std::nullopt);
    while (out_.Backlogged()) {
      if (deadline && Clock::now() >= *deadline) {
        // A message no writer has begun is withdrawn: its caller learns it failed, and it is never
        // sent. One already taken is on its way and counts as handed over, like any buffered one.
        if (mine && out_.Withdraw(*mine, "context deadline exceeded")) {
          return Error::New("context deadline exceeded");
        }
        return Error();
      }
      WriteOrWait(lock, deadline);
    }
    return Error();
  }

  void FlushBatched() override {
    std::unique_lock lock(mu_);
    if (conn_ && out_.CanWrite() && WriteNow()) {
      WriteOut(lock, conn_, WriteMode::kNoWait, std::nullopt);
    }
  }

  Error UnSubscription(const CallContext& ctx,
                       const std::vector<std::string>& topic_params) override {
    std::string topic = JoinTopic(topic_params, "/");
    if (Error err = Request(ctx, mqtt::kUnsubscribe, topic)) return err;
    RemoveRoute(topic);
    return Error();
  }

  BufferFigures OfflineBuffer() override {
    std::lock_guard lock(mu_);
    return {static_cast<int64_t>(out_.buffered()), out_.dropped_total()};
  }

 private:
  struct Event {
    bool connected;
    std::string cause;
  };
  struct Route {
    std::string filter;
    int split_n;
    MQHandler handler;
  };

  // --- writing (all under mu_) -----------------------------------------------------------------

  void Wait(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) {
    ++waiters_;
    if (utils::BlockingRegion::Active()) {
      // The publisher carries other work (an event loop): handed on for the wait, taken back
      // without holding mu_.
      lock.unlock();
      {
        utils::BlockingRegion region;
        lock.lock();
        if (deadline) {
          cv_.wait_until(lock, *deadline);
        } else {
          cv_.wait(lock);
        }
        lock.unlock();
      }
      lock.lock();
    } else if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
    --waiters_;
  }

  // Under mu_: whether a publisher should write the queue itself now. Not while another thread
  // writes, nor while the session thread waits for room in a socket that a write found full: it
  // writes as soon as there is room, and a publisher trying meanwhile would only take the whole
  // queue, find the socket still full and give it back, once per message.
  bool WriteNow() const { return !writer_active_ && !session_watches_out_; }

  // One step towards an emptier queue: writing it when no one else does (waiting for the socket
  // until the deadline), else waiting for the writer, the reconnection or an acknowledgement.
  void WriteOrWait(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) {
    if (!writer_active_ && conn_ && out_.CanWrite()) {
      WriteOut(lock, conn_, WriteMode::kWait, deadline);
    } else {
      Wait(lock, deadline);
    }
  }

  // The synchronous mode: waits for the caller's own packet. A caller whose deadline passes is
  // told it failed only if the packet can never be sent later: it is withdrawn while still
  // queued; a writer holding it is waited for (writers are bounded by their own deadlines); a
  // packet a deadline cut in the middle ends the connection, which drops it unfinished. A QoS 1
  // message written and not acknowledged is not sent again: a loss fails it in this mode.
  Error AwaitOutcome(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Outcome>& outcome,
                     std::optional<Clock::time_point> deadline) {
    while (outcome->state == Outcome::kPending) {
      if (deadline && Clock::now() >= *deadline) {
        const char* text = "context deadline exceeded";
        if (out_.Withdraw(*outcome, text)) return Error::New(text);
        while (writer_active_ && outcome->state == Outcome::kPending) Wait(lock, std::nullopt);
        if (outcome->state != Outcome::kPending) break;
        if (!out_.Withdraw(*outcome, text) && conn_ && out_.Begun(*outcome)) {
          Lose(SocketPtr(conn_), "消息未能在期限内写完");
        }
        return Error::New(text);
      }
      WriteOrWait(lock, deadline);
    }
    if (outcome->state == Outcome::kFailed) return Error::New(outcome->error);
    return Error();
  }

  // Writes the queue to `socket` as the only writer, with mu_ released during the system calls.
  // What stays unwritten goes back to the head of the queue (the first packet possibly in part),
  // and the session's thread is woken to finish it when the socket drains.
  // `socket` is a copy: conn_ may change while the lock is released.
  void WriteOut(std::unique_lock<std::mutex>& lock, SocketPtr socket, WriteMode mode,
                std::optional<Clock::time_point> deadline) {
    writer_active_ = true;
    for (int round = 0; round < kMaxWriterRounds && out_.CanWrite() && conn_ == socket; ++round) {
      std::deque<Outgoing> batch;
      size_t offset = 0;
      out_.TakeBatch(&batch, &offset);
      lock.unlock();
      size_t written = 0;
      int err = WriteBatch(*socket, batch, &offset, &written, mode, deadline);
      lock.lock();
      out_.WrittenWhole(&batch, written);
      if (written > 0) last_sent_ = Clock::now();
      if (batch.empty()) continue;
      if (err != 0) Lose(socket, err == EPIPE ? "连接已断开" : socket->FailureText(err));
      if (conn_ == socket) {
        out_.PutBack(&batch, offset);
      } else {
        out_.ReturnAfterLoss(&batch, offset);
      }
      break;
    }
    writer_active_ = false;
    if (waiters_ > 0) cv_.notify_all();
    if ((out_.CanWrite() || socket->Backlogged()) && !session_watches_out_) Wake();
  }

  // Writes packets from the front of `batch` (the first one from `*offset` on). `*written` counts
  // the packets written whole; `*offset` is how far the next one got. Returns 0, or the errno of
  // a broken connection.
  static int WriteBatch(mqtt::Socket& socket, const std::deque<Outgoing>& batch, size_t* offset,
                        size_t* written, WriteMode mode,
                        std::optional<Clock::time_point> deadline) {
    iovec iov[kMaxIov];
    while (*written < batch.size()) {
      size_t n = 0;
      for (size_t i = *written; i < batch.size() && n < kMaxIov; ++i, ++n) {
        const std::string& bytes = batch[i].bytes;
        size_t skip = i == *written ? *offset : 0;
        iov[n].iov_base = const_cast<char*>(bytes.data() + skip);
        iov[n].iov_len = bytes.size() - skip;
      }
      ssize_t sent = socket.Send(iov, n);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (mode == WriteMode::kNoWait || (deadline && Clock::now() >= *deadline)) return 0;
        pollfd p{socket.fd, POLLOUT, 0};
        int polled;
        int poll_errno;
        {
          utils::BlockingRegion region;
          polled = poll(&p, 1, PollMillis(deadline));
          poll_errno = errno;
        }
        if (polled < 0 && poll_errno != EINTR) return poll_errno;
        continue;
      }
      auto left = static_cast<size_t>(sent);
      while (left > 0) {
        size_t rest = batch[*written].bytes.size() - *offset;
        if (left < rest) {
          *offset += left;
          break;
        }
        left -= rest;
        *offset = 0;
        ++*written;
      }
    }
    return 0;
  }

  // Under mu_: the connection `socket` is gone (the first to notice reports it). Packets not yet
  // written stay queued for the next connection, except in the synchronous mode, where their
  // callers learn of the failure.
  void Lose(const SocketPtr& socket, const std::string& cause) {
    if (conn_ != socket || !socket) return;
    conn_.reset();
    socket->Shutdown();
    out_.Lost();
    FailRequests("MQTT 连接已断开");
    if (!shut_) Post(Event{false, cause});
    cv_.notify_all();
    Wake();
  }

  // --- requests that wait for an acknowledgement -----------------------------------------------

  Error Request(const CallContext& ctx, mqtt::PacketType type, const std::string& filter) {
    std::optional<Clock::time_point> deadline = ctx.Deadline();
    if (!deadline) deadline = Clock::now() + connect_timeout_;
    std::unique_lock lock(mu_);
    if (shut_) return Error::New("MQTT 客户端已关闭");
    if (!conn_) return Error::New("MQTT 未连接");
    uint16_t id = out_.TakeId();
    auto ack = std::make_shared<PendingAck>();
    acks_[id] = ack;
    out_.Enqueue(Outgoing{type == mqtt::kSubscribe ? mqtt::EncodeSubscribe(id, filter, 0)
                                                   : mqtt::EncodeUnsubscribe(id, filter)});
    const std::shared_ptr<Outcome> sent = out_.TrackLast();
    while (!ack->done) {
      if (Clock::now() >= *deadline) {
        // Not sent yet, it never will be; an answer to one already sent finds no request.
        out_.Withdraw(*sent, "context deadline exceeded");
        acks_.erase(id);
        out_.GiveBackId(id);
        return Error::New("context deadline exceeded");
      }
      WriteOrWait(lock, deadline);
    }
    return ack->err;
  }

  // Under mu_: no acknowledgement can come any more.
  void FailRequests(const char* text) {
    for (auto& [id, ack] : acks_) {
      ack->err = Error::New(text);
      ack->done = true;
      out_.GiveBackId(id);
    }
    acks_.clear();
  }

  // --- the session thread ----------------------------------------------------------------------

  void Wake() {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  void DrainWake() {
    uint64_t n;
    (void)!read(wake_fd_, &n, sizeof n);
  }

  bool Stopping() {
    std::lock_guard lock(mu_);
    return shut_;
  }

  Error Connect(SocketPtr* out, mqtt::PacketReader* reader) {
    return mqtt::DialBroker(
        target_, wake_fd_, [this] { return Stopping(); }, out, reader);
  }

  // Serves connections until the client closes: reads what the broker sends, keeps the session
  // alive, writes what publishers left behind, and after a loss reconnects with a growing pause.
  void RunSession(SocketPtr socket, mqtt::PacketReader reader) {
    auto retry = kMinRetry;
    while (true) {
      if (socket) {
        Serve(socket, reader);
        socket.reset();
        retry = kMinRetry;
      }
      if (!Pause(retry)) return;
      retry = std::min<std::chrono::seconds>(retry * 2, kMaxRetry);
      mqtt::PacketReader fresh(kMaxIncoming);
      if (Error err = Connect(&socket, &fresh)) {
        if (Stopping()) return;
        logger::Debugf("MQTT 重连失败: %s", err);
        continue;
      }
      reader = std::move(fresh);
      int64_t dropped = 0;
      {
        std::unique_lock lock(mu_);
        // A writer of the old connection (its socket is shut down, so it returns at once) puts
        // back what it held before the new connection takes over.
        while (writer_active_ && !shut_) Wait(lock, Clock::now() + milliseconds(100));
        if (shut_) return;
        conn_ = socket;
        last_sent_ = Clock::now();
        // What the last connection left unacknowledged goes first, then what it left unwritten,
        // then the offline buffer.
        const mqtt::OutgoingQueue::Resumed resumed = out_.Reconnected();
        dropped = resumed.dropped;
        if (resumed.from_buffer > 0)
          logger::Infof("MQTT 已发送离线缓存的 %d 条消息", resumed.from_buffer);
      }
      cv_.notify_all();
      if (dropped > 0) logger::Warnf("MQTT 断线期间离线缓存已满, 共丢弃 %d 条消息", dropped);
      Post(Event{true, ""});
    }
  }

  // Sleeps for `d` unless the client closes first (then false).
  bool Pause(std::chrono::seconds d) {
    const auto until = Clock::now() + d;
    while (!Stopping()) {
      if (Clock::now() >= until) return true;
      pollfd p{wake_fd_, POLLIN, 0};
      if (poll(&p, 1, PollMillis(until)) > 0) DrainWake();
    }
    return false;
  }

  void Serve(const SocketPtr& socket, mqtt::PacketReader& reader) {
    Clock::time_point last_received = Clock::now();
    bool ping_outstanding = false;
    Clock::time_point ping_sent{};
    // QoS 1: since when messages have awaited acknowledgement without one coming.
    uint64_t acks_seen = 0;
    Clock::time_point acks_awaited_since = Clock::now();
    std::string buf(64 * 1024, '\0');
    while (true) {
      bool want_out;
      bool awaiting_acks;
      Clock::time_point last_sent;
      {
        std::unique_lock lock(mu_);
        if (shut_ || conn_ != socket) return;
        // Leftovers of a writer that found the socket full, or a queue nobody is writing.
        // A writer leaving packets behind need not wake this thread while it watches the socket.
        session_watches_out_ = true;
        if (!writer_active_ && out_.CanWrite()) {
          WriteOut(lock, socket, WriteMode::kNoWait, std::nullopt);
        }
        if (shut_ || conn_ != socket) return;
        want_out = !writer_active_ && out_.CanWrite();
        session_watches_out_ = want_out;
        last_sent = last_sent_;
        awaiting_acks = out_.inflight() > 0 && out_.acknowledged_total() == acks_seen;
        acks_seen = out_.acknowledged_total();
      }
      bool buffered = false;
      if (socket->tls() != nullptr && !ServeTls(socket, &want_out, &buffered)) return;
      const auto now = Clock::now();
      if (!awaiting_acks) acks_awaited_since = now;
      if (now - acks_awaited_since >= ack_timeout_) {
        LoseFromSession(socket, Sprintf("服务器 %d 秒未确认任何消息", ack_timeout_.count()));
        return;
      }
      // A broker still taking bytes is alive even if its answer is stuck behind them.
      if (ping_outstanding && now - ping_sent >= ping_timeout_ &&
          now - last_sent >= ping_timeout_) {
        LoseFromSession(socket, "PINGRESP 超时");
        return;
      }
      if (!ping_outstanding &&
          (now - last_received >= keep_alive_ || now - last_sent >= keep_alive_)) {
        ping_outstanding = true;
        ping_sent = now;
        std::unique_lock lock(mu_);
        out_.Enqueue(Outgoing{std::string(mqtt::PingreqPacket())});
        continue;
      }
      Clock::time_point next = ping_outstanding ? std::max(ping_sent, last_sent) + ping_timeout_
                                                : std::min(last_received, last_sent) + keep_alive_;
      if (awaiting_acks) next = std::min(next, acks_awaited_since + ack_timeout_);
      pollfd p[2] = {{socket->fd, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                     {wake_fd_, POLLIN, 0}};
      if (poll(p, 2, buffered ? 0 : PollMillis(next)) < 0 && errno != EINTR) {
        LoseFromSession(socket, ErrnoText(errno));
        return;
      }
      if (p[1].revents != 0) DrainWake();
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0 && !buffered) continue;
      ssize_t n = socket->Receive(buf.data(), buf.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        LoseFromSession(socket, n == 0 ? "服务器关闭了连接" : socket->FailureText(errno));
        return;
      }
      last_received = Clock::now();
      reader.Append(std::string_view(buf.data(), static_cast<size_t>(n)));
      Error err;
      while (std::optional<mqtt::Packet> packet = reader.Next(&err)) {
        if (packet->type() == mqtt::kPingresp) {
          ping_outstanding = false;
        } else if (Error e = Handle(*packet)) {
          err = e;
          break;
        }
      }
      if (err) {
        LoseFromSession(socket, err.Text());
        return;
      }
    }
  }

  // TLS: bytes writers encrypted but the socket had no room for (or that the session owes the
  // broker after a read) go out from the session thread, which then watches for room like for a
  // queue left behind. *buffered: decrypted bytes wait without the socket being readable. False
  // when the connection broke.
  bool ServeTls(const SocketPtr& socket, bool* want_out, bool* buffered) {
    *buffered = socket->Buffered();
    if (!socket->Backlogged()) return true;
    if (int err = socket->Flush(); err != 0 && err != EAGAIN) {
      LoseFromSession(socket, err == EPIPE ? "连接已断开" : socket->FailureText(err));
      return false;
    }
    if (socket->Backlogged() && !*want_out) {
      std::lock_guard lock(mu_);
      *want_out = true;
      session_watches_out_ = true;
    }
    return true;
  }

  void LoseFromSession(const SocketPtr& socket, const std::string& cause) {
    std::lock_guard lock(mu_);
    Lose(socket, cause);
  }

  // A packet from the broker other than PINGRESP. What the client never asked for ends the
  // session: messages without a subscription, messages at a QoS above the subscriptions' 0 (and
  // so every packet that would want a reply), acknowledgements of a QoS the client does not
  // publish at, and packets only a client sends.
  Error Handle(const mqtt::Packet& packet) {
    switch (packet.type()) {
      case mqtt::kPublish: {
        mqtt::IncomingPublish msg;
        if (Error err = mqtt::ParsePublish(packet, &msg)) return err;
        if (msg.qos != 0) {
          return ProtocolError(
              Sprintf("收到 QoS %d 的消息, 订阅的是 QoS 0", static_cast<int>(msg.qos)));
        }
        if (!Deliver(msg)) return ProtocolError(Sprintf("收到未订阅的消息(主题 %s)", msg.topic));
        return Error();
      }
      case mqtt::kPuback: {
        if (out_.qos() == 0) return ProtocolError("收到 PUBACK, 消息是以 QoS 0 发送的");
        uint16_t id = 0;
        if (Error err = mqtt::ParsePacketId(packet, &id)) return err;
        Acknowledged(id);
        return Error();
      }
      case mqtt::kSuback:
      case mqtt::kUnsuback: {
        uint16_t id = 0;
        uint8_t granted = 0;
        Error err = packet.type() == mqtt::kSuback ? mqtt::ParseSuback(packet, &id, &granted)
                                                   : mqtt::ParsePacketId(packet, &id);
        if (err) return err;
        std::lock_guard lock(mu_);
        if (auto it = acks_.find(id); it != acks_.end()) {
          if (granted == 0x80) it->second->err = Error::New("MQTT 服务器拒绝了订阅");
          it->second->done = true;
          acks_.erase(it);
          out_.GiveBackId(id);
          cv_.notify_all();
        }
        return Error();
      }
      default:
        return ProtocolError(Sprintf("收到意外的报文(类型 %d)", static_cast<int>(packet.type())));
    }
  }

  static Error ProtocolError(const std::string& what) {
    return Error::New("MQTT 协议错误: 服务器" + what);
  }

  // The broker took message `id`. Acknowledgements come in the order of the messages, so the
  // oldest one is the usual match.
  void Acknowledged(uint16_t id) {
    std::lock_guard lock(mu_);
    if (out_.Acknowledged(id) && waiters_ > 0) cv_.notify_all();
  }

  // --- events and incoming messages ------------------------------------------------------------

  void RemoveRoute(const std::string& filter) {
    std::lock_guard lock(routes_mu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  }

  // Observers may subscribe and wait for the broker's answer, which the session thread reads:
  // they are called on a thread of their own.
  void Post(Event event) {
    {
      std::lock_guard lock(events_mu_);
      events_.push_back(std::move(event));
    }
    events_cv_.notify_one();
  }

  void RunEvents(std::stop_token stop) {
    while (true) {
      Event event;
      {
        std::unique_lock lock(events_mu_);
        events_cv_.wait(lock, stop, [this] { return !events_.empty(); });
        if (stop.stop_requested()) return;
        event = std::move(events_.front());
        events_.pop_front();
      }
      if (event.connected) {
        logger::Infof("MQTT 已连接");
        std::shared_lock lock(observers_mu_);
        for (const auto& observer : observers_) {
          if (Error err = observer->Connect(*this)) {
            logger::Fatalf("connect callback err, %s", err);
          }
        }
      } else {
        logger::Errorf("MQTT Lost错误: %s", event.cause);
        std::shared_lock lock(observers_mu_);
        for (const auto& observer : observers_) {
          if (Error err = observer->Lost(*this)) {
            logger::Fatalf("lost callback err, %s", err);
          }
        }
      }
    }
  }

  // False when the client has no subscription at all (a message on one it left is dropped).
  bool Deliver(const mqtt::IncomingPublish& msg) {
    std::vector<Route> matched;
    {
      std::lock_guard lock(routes_mu_);
      if (routes_.empty()) return false;
      for (const auto& route : routes_) {
        if (MqttFilterMatches(route.filter, msg.topic)) matched.push_back(route);
      }
    }
    for (const auto& route : matched) {
      try {
        route.handler(msg.topic, SplitN(msg.topic, "/", route.split_n), msg.payload);
      } catch (const std::exception& e) {
        // The session thread must go on reading.
        logger::Errorf("%s", e.what());
      }
    }
    return true;
  }

  // Settings.
  mqtt::DialTarget target_;
  std::chrono::seconds keep_alive_{kDefaultKeepAlive};
  std::chrono::seconds connect_timeout_{kDefaultConnectTimeout};
  std::chrono::seconds ping_timeout_{kPingTimeout};
  std::chrono::seconds ack_timeout_{kDefaultKeepAlive * kAckIntervals};

  std::once_flag closed_;
  int wake_fd_ = -1;  // Wakes the session thread's poll.
  std::jthread io_thread_;

  std::shared_mutex observers_mu_;
  std::vector<std::shared_ptr<MQCallback>> observers_;

  std::mutex routes_mu_;
  std::vector<Route> routes_;

  // Guards the connection, the outgoing queue, the offline buffer and the pending requests.
  std::mutex mu_;
  std::condition_variable cv_;  // Progress of writing, a loss, an acknowledgement.
  int waiters_ = 0;
  bool shut_ = false;
  SocketPtr conn_;  // Empty while disconnected.
  mqtt::OutgoingQueue out_;
  bool writer_active_ = false;
  bool session_watches_out_ = false;  // The session thread polls for room in the socket.
  Clock::time_point last_sent_{};
  std::map<uint16_t, std::shared_ptr<PendingAck>> acks_;

  std::mutex events_mu_;
  std::condition_variable_any events_cv_;
  std::deque<Event> events_;
  std::jthread events_thread_;
};

}  // namespace

bool MqttFilterMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    size_t fend = filter.find('/');
    std::string_view flevel = filter.substr(0, fend);
    if (flevel == "#") return true;
    size_t tend = topic.find('/');
    std::string_view tlevel = topic.substr(0, tend);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fend == std::string_view::npos || tend == std::string_view::npos) {
      if (fend == std::string_view::npos && tend == std::string_view::npos) return true;
      // "a/#" also covers "a".
      return tend == std::string_view::npos && filter.substr(fend + 1) == "#";
    }
    filter.remove_prefix(fend + 1);
    topic.remove_prefix(tend + 1);
  }
}

MQClient NewMqttClient(const MqttSettings& settings) {
  auto client = std::make_shared<MqttClient>(settings);
  if (Error err = client->Start(settings)) {
    client->Close();
    return MQClient{nullptr, nullptr, err};
  }
  return MQClient{client, [client] { client->Close(); }, {}};
}

}  // namespace tcd::mq::mqtt
