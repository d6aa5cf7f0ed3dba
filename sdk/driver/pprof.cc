/*
 * Serves runtime pages of the process over HTTP from a thread of its own. Start registers the
 * handlers and launches that thread, which parses the port, binds, publishes the bound port and
 * then blocks in the library's accept loop until Stop ends the loop and joins. Clients are handled
 * on OnDemandQueue threads, where the pre-routing handler screens a request before its page is
 * built, so the page code and the sources it calls must bear concurrent calls. A bad port or a
 * failed bind is reported only through on_error, because Start does not wait for the thread.
 */
#include "sdk/driver/pprof.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "sdk/driver/metrics_page.h"
#include "sdk/driver/status_page.h"
#include "sdk/utils/format.h"
#include "sdk/utils/heap_usage.h"

namespace tcd {
namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of zero. A file that cannot be opened gives an empty text, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ThreadsPage() {
  std::string out = "tid\tstate\tname\n";
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  // A thread may end between this listing and the reads below; its files then read as empty, and
  // it is shown with an empty name and the state "?".
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name = ReadFile(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = ReadFile(base + "/stat");
    // The state follows the parenthesised command name.
    auto close = stat.rfind(')');
    // For "17 (io) S 1" the last parenthesis is at index 6, so the state is the character at index
    // 8, "S". Searching from the right matters because a command name may itself contain
    // parentheses.
    std::string state =
        close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
    out += std::string(e->d_name) + "\t" + state + "\t" + name + "\n";
  }
  closedir(dir);
  return out;
}

std::string MemoryPage() {
  std::string out = "# /proc/self/statm (pages: size resident shared text lib data dt)\n";
  out += ReadFile("/proc/self/statm");
  out += "\n# /proc/self/smaps_rollup\n";
  out += ReadFile("/proc/self/smaps_rollup");
  const HeapUsage heap = CurrentHeapUsage();
  out += Sprintf("\n# malloc (%s)\nin_use %d\nfree %d\nmapped %d\n", heap.allocator,
                 static_cast<uint64_t>(heap.in_use), static_cast<uint64_t>(heap.held_free),
                 static_cast<uint64_t>(heap.mapped));
  return out;
}

// Explains why binding failed, for the log line (the HTTP library only reports a boolean).
std::string BindFailure(const std::string& host, int port) {
  // The address family stays unspecified, so IPv4 and IPv6 hosts are both looked up.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) return Sprintf("lookup %s: %s", host, gai_strerror(rc));
  std::string why = "bind failed";
  // Repeats the bind on the first address for which a socket can be made, just to obtain errno. If
  // this attempt succeeds, for example because the port has become free meanwhile, the general
  // text "bind failed" remains.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      why = Sprintf("bind: %s", std::strerror(errno));
    } else if (listen(fd, 1) != 0) {
      why = Sprintf("listen: %s", std::strerror(errno));
    }
    // Closed only after the reason is formatted, as close may overwrite errno.
    close(fd);
    break;
  }
  freeaddrinfo(res);
  return why;
}

// Serves each client on a thread of its own, started on demand, at most `max` at once; further
// clients wait their turn. A slow client holds up no other one, and no thread waits idle.
class OnDemandQueue final : public httplib::TaskQueue {
 public:
  explicit OnDemandQueue(size_t max) : max_(max) {}
  // A task is queued before the limit is tested: with `max` threads running it simply stays in the
  // queue, and one of them takes it when its current client is done. The limit must therefore be
  // above zero, or nothing would ever run.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lk(mu_);
    tasks_.push_back(std::move(fn));
    if (running_ >= max_) return;
    ++running_;
    std::thread([this] { Run(); }).detach();
  }
  // The threads are detached but use this object, so the queue may be destroyed only after the
  // last of them has left Run. A thread leaves only when the queue is empty, so waiting for zero
  // threads also waits for the queued tasks.
  void shutdown() override {
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [this] { return running_ == 0; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!tasks_.empty()) {
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock is released while a client is served; otherwise enqueue and the other threads
      // would stand still for that long.
      lk.unlock();
      fn();
      lk.lock();
    }
    // The count drops under the same lock as the test for an empty queue. An enqueue thus either
    // adds its task before that test or sees the lower count and starts a new thread.
    if (--running_ == 0) done_.notify_all();
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable done_;
  std::deque<std::function<void()>> tasks_;
  size_t running_ = 0;
};

// Equal texts, compared in a time that does not tell how much of them matched.
bool SameSecret(const std::string& given, const std::string& want) {
  // Equal lengths keep given[i] in range below. The loop then gathers the differing bits of all
  // bytes instead of stopping at the first mismatch.
  if (given.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ want[i]);
  return diff == 0;
}

// Clients served at once; a client that sends nothing for this long is cut.
constexpr size_t kMaxClients = 128;
// Used both as the read timeout and as the wait for a further request on a kept-alive connection.
constexpr std::chrono::seconds kClientIdle(1);
constexpr std::chrono::seconds kClientWrite(5);

}  // namespace

// Lives on the heap so that the server thread and the socket callback can keep a plain pointer to
// it. Stop joins the thread before this is destroyed.
struct PprofServer::Impl {
  httplib::Server server;
  // The listening socket, once made: its backlog is raised after the bind.
  std::atomic<int> listener{-1};
  std::thread thread;
  std::atomic<int> bound_port{0};
};

PprofServer::PprofServer() : impl_(std::make_unique<Impl>()) {}

PprofServer::~PprofServer() { Stop(); }

void PprofServer::Stop() {
  if (!impl_) return;
  impl_->server.stop();
  // After the first call the thread is no longer joinable, so the destructor may call Stop again.
  // The hooks run on this thread and must not call Stop, since a thread cannot join itself.
  if (impl_->thread.joinable()) impl_->thread.join();
}

int PprofServer::BoundPort() const { return impl_->bound_port.load(); }

std::string PprofServer::ListenAddress(const std::string& host, const std::string& port) {
  // An IPv6 host needs the brackets to set its colons apart from the port's: "::1" and "8080" give
  // "[::1]:8080".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::unique_ptr<PprofServer> PprofServer::Start(const PprofSettings& settings, Hooks hooks,
                                                PprofSources sources) {
  std::unique_ptr<PprofServer> s(new PprofServer());
  // Without a host the pages stay on this machine: they carry no authentication unless a token is
  // set.
  const std::string host = settings.host.empty() ? "127.0.0.1" : settings.host;
  std::string addr = ListenAddress(host, settings.port);
  auto& srv = s->impl_->server;
  // The library takes ownership of the queue.
  srv.new_task_queue = [] { return new OnDemandQueue(kMaxClients); };
  srv.set_socket_options([impl = s->impl_.get()](int sock) {
    // Setting a callback replaces the library's default one, so the default options are applied
    // here by hand.
    httplib::default_socket_options(sock);
    impl->listener = sock;
  });
  srv.set_read_timeout(kClientIdle);
  srv.set_write_timeout(kClientWrite);
  srv.set_keep_alive_timeout(kClientIdle.count());
  // The pages take no request body.
  srv.set_payload_max_length(0);
  srv.set_pre_routing_handler([token = settings.token](const httplib::Request& req,
                                                       httplib::Response& res) {
    // Checks run in the order method, body, token, and the first that fails answers the request
    // without reaching a page.
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      return httplib::Server::HandlerResponse::Handled;
    }
    if ((req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
        req.has_header("Transfer-Encoding")) {
      res.status = 413;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!token.empty() && !SameSecret(req.get_header_value("Authorization"), "Bearer " + token)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><body><h1>runtime pages</h1><ul>"
        "<li><a href=\"status\">status</a>: process status</li>"
        "<li><a href=\"threads\">threads</a>: threads and their states</li>"
        "<li><a href=\"memory\">memory</a>: memory figures</li>"
        "<li><a href=\"cmdline\">cmdline</a>: command line</li>"
        "<li><a href=\"/status\">/status</a>: tables and connections</li>"
        "<li><a href=\"/metrics\">/metrics</a>: metrics for Prometheus</li>"
        "</ul></body></html>",
        "text/html");
  });
  // Only the pointer is kept, so a registry given by the caller must outlive the server.
  const metrics::StatsRegistry* stats =
      sources.stats ? sources.stats : &metrics::StatsRegistry::Process();
  auto facts = [f = std::move(sources.facts)] { return f ? f() : metrics::ProcessFacts{}; };
  srv.Get("/metrics", [stats, facts](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(*stats, facts()), kMetricsContentType);
  });
  srv.Get("/status", [stats, facts](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusHtml(TakeStatusSnapshot(*stats, facts())), "text/html; charset=utf-8");
  });
  srv.Get("/status.json", [stats, facts](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusJson(TakeStatusSnapshot(*stats, facts())), "application/json");
  });
  srv.Get("/debug/pprof/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReadFile("/proc/self/status"), "text/plain");
  });
  srv.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ThreadsPage(), "text/plain");
  });
  srv.Get("/debug/pprof/memory", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(MemoryPage(), "text/plain");
  });
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string cmd = ReadFile("/proc/self/cmdline");
    // The kernel ends each argument with a zero byte; as newlines they put one argument on a line.
    for (auto& c : cmd)
      if (c == '\0') c = '\n';
    res.set_content(cmd, "text/plain");
  });

  Impl* impl = s->impl_.get();
  impl->thread = std::thread([impl, settings, host, addr, hooks = std::move(hooks)] {
    // Runs before the port is checked and bound, so on_error may still follow for the same
    // address.
    if (hooks.on_start) hooks.on_start(addr);
    int port = 0;
    auto r =
        std::from_chars(settings.port.data(), settings.port.data() + settings.port.size(), port);
    // The whole text must be a number: "80x" stops before the end, "" has no digits and "70000" is
    // above 65535, so all three are refused.
    if (r.ec != std::errc() || r.ptr != settings.port.data() + settings.port.size() || port < 0 ||
        port > 65535) {
      if (hooks.on_error)
        hooks.on_error(addr, Error::New(Sprintf("listen tcp %s: invalid port %s", addr,
                                                QuoteText(settings.port))));
      return;
    }
    // Port 0 lets the system choose, and the chosen port is returned. In both cases a failed bind
    // leaves a value that is not positive.
    int bound = port == 0 ? impl->server.bind_to_any_port(host) : -1;
    if (port != 0 && impl->server.bind_to_port(host, port)) bound = port;
    if (bound <= 0) {
      if (hooks.on_error)
        hooks.on_error(addr,
                       Error::New(Sprintf("listen tcp %s: %s", addr, BindFailure(host, port))));
      return;
    }
    // Room for as many waiting connections as clients are served at once (the library listens
    // with a backlog of 5); listening again only changes the backlog.
    if (int sock = impl->listener.load(); sock >= 0) (void)listen(sock, kMaxClients);
    // Must be set before the next call, which returns only when serving ends.
    impl->bound_port = bound;
    impl->server.listen_after_bind();
  });
  return s;
}

}  // namespace tcd
