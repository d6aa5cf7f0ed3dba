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
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "sdk/driver/metrics_page.h"
#include "sdk/driver/status_page.h"
#include "sdk/utils/format.h"
#include "sdk/utils/heap_usage.h"

namespace tcd {
namespace {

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
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name = ReadFile(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = ReadFile(base + "/stat");
    // The state follows the parenthesised command name.
    auto close = stat.rfind(')');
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
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) return Sprintf("lookup %s: %s", host, gai_strerror(rc));
  std::string why = "bind failed";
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
    close(fd);
    break;
  }
  freeaddrinfo(res);
  return why;
}

}  // namespace

struct PprofServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<int> bound_port{0};
};

PprofServer::PprofServer() : impl_(std::make_unique<Impl>()) {}

PprofServer::~PprofServer() { Stop(); }

void PprofServer::Stop() {
  if (!impl_) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int PprofServer::BoundPort() const { return impl_->bound_port.load(); }

std::string PprofServer::ListenAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::unique_ptr<PprofServer> PprofServer::Start(const PprofSettings& settings, Hooks hooks,
                                                PprofSources sources) {
  std::unique_ptr<PprofServer> s(new PprofServer());
  std::string addr = ListenAddress(settings.host, settings.port);
  auto& srv = s->impl_->server;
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
    for (auto& c : cmd)
      if (c == '\0') c = '\n';
    res.set_content(cmd, "text/plain");
  });

  Impl* impl = s->impl_.get();
  impl->thread = std::thread([impl, settings, addr, hooks = std::move(hooks)] {
    if (hooks.on_start) hooks.on_start(addr);
    int port = 0;
    auto r =
        std::from_chars(settings.port.data(), settings.port.data() + settings.port.size(), port);
    if (r.ec != std::errc() || r.ptr != settings.port.data() + settings.port.size() || port < 0 ||
        port > 65535) {
      if (hooks.on_error)
        hooks.on_error(addr, Error::New(Sprintf("listen tcp %s: invalid port %s", addr,
                                                QuoteText(settings.port))));
      return;
    }
    std::string host = settings.host.empty() ? "0.0.0.0" : settings.host;
    int bound = port == 0 ? impl->server.bind_to_any_port(host) : -1;
    if (port != 0 && impl->server.bind_to_port(host, port)) bound = port;
    if (bound <= 0) {
      if (hooks.on_error)
        hooks.on_error(addr,
                       Error::New(Sprintf("listen tcp %s: %s", addr, BindFailure(host, port))));
      return;
    }
    impl->bound_port = bound;
    impl->server.listen_after_bind();
  });
  return s;
}

}  // namespace tcd
