/*
 * Serves a TCP port from one worker thread that accepts clients, streams frames to them on a
 * schedule and answers what they send. Drop, Pause, Resume and Stop do not touch the sockets
 * themselves: they queue a request under mu_ and wake the worker through a pipe. Run polls that
 * pipe, the listener and the clients, and for a client goes from ReadFrom to Flush to SendDue.
 * Output passes through a per-connection buffer, so a slow client does not hold up the others.
 */
#include "tools/device-sim/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sdk/utils/format.h"

namespace tcd::device_sim {
namespace {

// Output that a slow client has not taken yet; beyond this frames are skipped, not queued.
constexpr size_t kMaxPendingOutput = 1 << 20;
// A client that fell far behind its schedule gets at most this many frames at once.
constexpr int kMaxCatchUpFrames = 100;

std::string ErrnoText(int err) { return std::strerror(err); }

std::string Endpoint(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return Sprintf("%s:%d", ip, ntohs(a.sin_port));
}

// Hex, plus the text when every byte is printable, which is what script authors want to see.
std::string Describe(const uint8_t* data, size_t size) {
  std::string text;
  // Only the first 256 bytes are looked at, the same number ToHex shows by default. The escapes
  // are ones that ParseText reads, so the text can be copied into a rule after "text:".
  for (size_t i = 0; i < size && i < 256; ++i) {
    uint8_t b = data[i];
    if (b == '\n') {
      text += "\\n";
    } else if (b == '\r') {
      text += "\\r";
    } else if (b == '\t') {
      text += "\\t";
    } else if (b == '\\') {
      text += "\\\\";
    } else if (b >= 0x20 && b < 0x7F) {
      text.push_back(static_cast<char>(b));
    } else {
      return ToHex(data, size);
    }
  }
  return ToHex(data, size) + " \"" + text + (size > 256 ? "...\"" : "\"");
}

}  // namespace

void StderrLog(const std::string& line) {
  // Shared by all callers, so lines from different threads do not mix. The line is built before
  // the lock is taken, which keeps the locked part to the write.
  static std::mutex mu;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::string text = stamp + Sprintf(".%03d ", ms) + line + "\n";
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// State of one accepted client, used by the worker thread. An fd of -1 means Close has already run
// and the entry is only waiting to be removed.
struct Simulator::Connection {
  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  std::unique_ptr<FrameSource> source;
  Clock::time_point next_due;
  Clock::duration period{};  // between frames; a command may change it
  // Frames put into `out`, not frames the client has taken; skipped frames do not count.
  uint64_t sent = 0;
  // No more frames will be made, but the connection stays open and can still get responses.
  bool finished_stream = false;
  // Set once the last frame is queued: input is then discarded, and Flush closes the socket when
  // `out` is empty.
  bool close_when_flushed = false;
  std::string close_reason;
  Bytes out;
};

Simulator::Simulator(SimulatorOptions options) : options_(std::move(options)) {
  if (!options_.log) options_.log = StderrLog;
  // A rate of 4 gives a period of 0.25 s. A rate of 0 would divide by zero; AcceptAll makes no
  // source in that case.
  if (options_.rate > 0) {
    period_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options_.rate));
  }
}

Simulator::~Simulator() { Stop(); }

std::string Simulator::address() const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip_;
  a.sin_port = htons(port_);
  return Endpoint(a);
}

void Simulator::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mu_);
  options_.log(line);
}

Error Simulator::Start() {
  if (worker_.joinable()) return Error::New("simulator already started");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(options_.host.c_str(), nullptr, &hints, &res); rc != 0 || !res) {
    return Error::New(Sprintf("cannot resolve %s: %s", options_.host, gai_strerror(rc)));
  }
  ip_ = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  port_ = options_.port;
  // Opened before the thread exists, so a bind error reaches the caller and address() already has
  // the real port when Start returns.
  if (Error err = OpenListener()) return err;

  int fds[2];
  // Non-blocking at both ends: the worker drains the pipe until a read fails, and Post must not
  // hang when it is full.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    CloseListener();
    return Error::New(Sprintf("pipe: %s", ErrnoText(errno)));
  }
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  worker_ = std::thread([this] { Run(); });
  return {};
}

void Simulator::Stop() {
  if (!worker_.joinable()) return;
  Post(Request::kStop);
  // The pipe may be closed only after the join, since the worker polls and reads it until it ends.
  worker_.join();
  close(wake_read_);
  close(wake_write_);
  wake_read_ = wake_write_ = -1;
}

void Simulator::Drop() { Post(Request::kDrop); }
void Simulator::Pause() { Post(Request::kPause); }
void Simulator::Resume() { Post(Request::kResume); }

void Simulator::Post(Request r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Queued before the wake-up byte is written, so a worker woken by that byte finds the request.
    requests_.push_back(r);
  }
  if (wake_write_ >= 0) {
    char b = 1;
    // A full pipe already means the worker will wake up.
    [[maybe_unused]] ssize_t n = write(wake_write_, &b, 1);
  }
}

Error Simulator::OpenListener() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(Sprintf("socket: %s", ErrnoText(errno)));
  int one = 1;
  // Lets resume bind the port again while connections closed by the pause are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip_;
  a.sin_port = htons(port_);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    return Error::New(Sprintf("cannot listen on %s: %s", Endpoint(a), ErrnoText(err)));
  }
  if (listen(fd, 16) != 0) {
    int err = errno;
    close(fd);
    return Error::New(Sprintf("listen: %s", ErrnoText(err)));
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // With port 0 the system picks one. Storing it here means that a later resume listens on the
  // same port again.
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  return {};
}

void Simulator::CloseListener() {
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void Simulator::Run() {
  std::vector<pollfd> fds;
  bool stopping = false;
  while (!stopping) {
    fds.clear();
    // The order is fixed: the wake pipe at 0, the listener at 1 if there is one, then the
    // connections in list order. The loop below relies on it to pair sockets with results.
    fds.push_back({wake_read_, POLLIN, 0});
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    size_t first_conn = fds.size();
    for (auto& c : connections_) {
      // POLLOUT is asked for only while output waits; an idle socket is nearly always writable and
      // would make poll return at once.
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    }
    if (poll(fds.data(), fds.size(), PollTimeoutMs(Clock::now())) < 0 && errno != EINTR) {
      Log(Sprintf("poll failed: %s", ErrnoText(errno)));
      break;
    }

    if (fds[0].revents & POLLIN) {
      char buf[64];
      // Drained before the list is taken. A request posted in between is either in this batch or
      // leaves a byte that wakes the next round.
      while (read(wake_read_, buf, sizeof buf) > 0) {
      }
      std::vector<Request> requests;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests.swap(requests_);
      }
      for (Request r : requests) {
        switch (r) {
          case Request::kDrop:
            Log(Sprintf("drop: closing %d connection(s)", connections_.size()));
            CloseAll("dropped");
            break;
          case Request::kPause:
            if (listen_fd_ >= 0) {
              CloseListener();
              Log(Sprintf("pause: not accepting, closing %d connection(s)", connections_.size()));
            }
            CloseAll("paused");
            break;
          case Request::kResume:
            if (listen_fd_ < 0) {
              if (Error err = OpenListener()) {
                Log(Sprintf("resume failed: %s", err.Text()));
              } else {
                Log("resume: listening on " + address());
              }
            }
            break;
          case Request::kStop:
            stopping = true;
            break;
        }
      }
      if (stopping) break;
      // The poll set no longer matches the connections; look again.
      continue;
    }

    if (listen_fd_ >= 0 && first_conn > 1 && (fds[1].revents & POLLIN)) AcceptAll();

    size_t i = first_conn;
    // Read after AcceptAll, so a streaming client accepted in this round is already due and gets
    // its first frame now.
    Clock::time_point now = Clock::now();
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& c = **it;
      // Clients accepted in this round lie past the end of the poll set and count as having no
      // events.
      short revents = i < fds.size() && fds[i].fd == c.fd ? fds[i].revents : 0;
      ++i;
      bool alive = true;
      // Reading comes before flushing so that a response queued here goes out in the same round.
      // Once a step returns false the socket is closed and the later steps are skipped.
      if (revents & (POLLIN | POLLHUP | POLLERR)) alive = ReadFrom(c);
      if (alive && !c.out.empty()) alive = Flush(c);
      if (alive) alive = SendDue(c, now);
      if (c.fd < 0 || !alive) {
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  CloseAll("stopped");
  CloseListener();
}

void Simulator::AcceptAll() {
  while (true) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Log(Sprintf("accept failed: %s", ErrnoText(errno)));
      }
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = fd;
    c->peer = Endpoint(peer);
    if (options_.source && options_.rate > 0) c->source = options_.source();
    // A connection without a source counts as finished, which keeps SendDue from calling Next on a
    // null pointer.
    c->finished_stream = !c->source || (options_.count && *options_.count == 0);
    c->next_due = Clock::now();
    c->period = period_;
    Log(Sprintf("connect #%d from %s", c->id, c->peer));
    connections_.push_back(std::move(c));
  }
}

// Reads until the socket is empty and returns false once it has closed the connection. Each recv
// result is handled as one chunk, and a rule is matched against that chunk alone.
bool Simulator::ReadFrom(Connection& c) {
  uint8_t buf[65536];
  while (true) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0) {
      Close(c, "closed by client");
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      Close(c, Sprintf("read error: %s", ErrnoText(errno)));
      return false;
    }
    size_t size = static_cast<size_t>(n);
    // Still drained, though ignored, so that a close by the client is noticed.
    if (c.close_when_flushed) continue;
    Log(Sprintf("received #%d (%d bytes): %s", c.id, size, Describe(buf, size)));
    ApplyCommands(c, std::string_view(reinterpret_cast<const char*>(buf), size));
    if (options_.responses.empty()) continue;
    const ResponseRule* rule = MatchResponse(options_.responses, buf, size);
    if (!rule) {
      Log(Sprintf("unmatched input on #%d ignored", c.id));
      continue;
    }
    if (rule->response.empty()) continue;
    c.out.insert(c.out.end(), rule->response.begin(), rule->response.end());
    Log(Sprintf("response #%d: %s", c.id, Describe(rule->response.data(), rule->response.size())));
  }
}

// Splits the chunk into lines and acts on those of the form below, whether or not response rules
// exist. "SET,dev1,interval,0.5" gives this connection a period of 500 ms; the device field is
// only logged, not compared.
void Simulator::ApplyCommands(Connection& c, std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // SET,<device>,interval,<seconds>
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
      size_t comma = line.find(',', at);
      parts.push_back(
          line.substr(at, comma == std::string_view::npos ? line.size() - at : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    if (parts.size() != 4 || parts[0] != "SET" || parts[2] != "interval") continue;
    const std::string value(parts[3]);
    char* rest = nullptr;
    const double seconds = std::strtod(value.c_str(), &rest);
    // Written as !(seconds > 0) so that NaN is refused too. The upper bound of one day rejects
    // infinity and keeps the conversion to Clock::duration in range, and the check on `rest`
    // refuses "5s".
    if (value.empty() || rest == nullptr || *rest != '\0' || !(seconds > 0) || seconds > 86400) {
      Log(Sprintf("command on #%d: interval '%s' ignored (seconds > 0 expected)", c.id, value));
      continue;
    }
    c.period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Restarts the wait from now. Going from 10 s to 0.5 s, the client would otherwise first sit
    // out the rest of the old 10 s.
    c.next_due = Clock::now() + c.period;
    Log(Sprintf("command on #%d: %s now sends every %s s", c.id, std::string(parts[1]), value));
  }
}

bool Simulator::Flush(Connection& c) {
  size_t done = 0;
  while (done < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would by default end
    // the process.
    ssize_t n = send(c.fd, c.out.data() + done, c.out.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Close(c, Sprintf("write error: %s", ErrnoText(errno)));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // What the socket did not take stays at the front, and Run asks for POLLOUT to send it later.
  c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(done));
  if (c.out.empty() && c.close_when_flushed) {
    Close(c, c.close_reason);
    return false;
  }
  return true;
}

// Queues the frames that have come due and returns false if flushing closed the connection. With a
// 100 ms period and a client 350 ms behind, four frames go out and the next is due in 50 ms.
bool Simulator::SendDue(Connection& c, Clock::time_point now) {
  if (c.finished_stream || c.close_when_flushed) return true;
  bool queued = false;
  for (int burst = 0; burst < kMaxCatchUpFrames && c.next_due <= now; ++burst) {
    // Advanced from the old due time, not from now, so small delays do not lower the average rate.
    c.next_due += c.period;
    Bytes frame = c.source->Next();
    if (c.out.size() + frame.size() > kMaxPendingOutput) {
      Log(Sprintf("client #%d is not reading; frame skipped", c.id));
      // The skipped frame has used up its turn in the source and the schedule, so the client sees
      // a gap rather than a delay.
      continue;
    }
    ++c.sent;
    if (options_.verbose) {
      Log(Sprintf("sent #%d frame %d: %s", c.id, c.sent, Describe(frame.data(), frame.size())));
    }
    c.out.insert(c.out.end(), frame.begin(), frame.end());
    queued = true;
    // Tested before `count`, so when both limits are reached on the same frame the connection is
    // closed rather than left open.
    if (options_.drop_after && c.sent >= *options_.drop_after) {
      c.close_when_flushed = true;
      c.close_reason = Sprintf("dropped after %d frame(s)", c.sent);
      break;
    }
    if (options_.count && c.sent >= *options_.count) {
      c.finished_stream = true;
      Log(Sprintf("all %d frame(s) sent to #%d", c.sent, c.id));
      break;
    }
  }
  // Behind by more than a burst: start the schedule afresh rather than flooding the client.
  if (c.next_due <= now) c.next_due = now + c.period;
  return queued || c.close_when_flushed ? Flush(c) : true;
}

void Simulator::Close(Connection& c, const std::string& why) {
  // Makes a second call harmless. The entry itself stays in connections_; removing it is up to the
  // caller.
  if (c.fd < 0) return;
  close(c.fd);
  c.fd = -1;
  Log(Sprintf("disconnect #%d %s (%s)", c.id, c.peer, why));
}

void Simulator::CloseAll(const std::string& why) {
  for (auto& c : connections_) Close(*c, why);
  connections_.clear();
}

// Returns -1, which waits without limit, when no stream is running, and 0 when a frame is already
// due. A frame 2.4 ms away gives 2 + 1 = 3.
int Simulator::PollTimeoutMs(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  for (const auto& c : connections_) {
    // The due time of an ended stream no longer moves; once past, it would keep the timeout at 0
    // and the loop spinning.
    if (c->finished_stream || c->close_when_flushed) continue;
    if (!next || c->next_due < *next) next = c->next_due;
  }
  if (!next) return -1;
  if (*next <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
  // Round up so that the wake-up is never early, which would spin.
  return static_cast<int>(ms) + 1;
}

}  // namespace tcd::device_sim
