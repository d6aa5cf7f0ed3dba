// tcd-manager-sim: a small driver manager for running the driver on one machine. It serves
// DriverService, hands the driver an instance configuration when its start stream opens, sends
// Run requests given on the command line or on standard input, and prints what the driver
// answers and reports, one line each. See README.md in this folder.

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/manager-sim/manager_service.h"

namespace tcd::manager_sim {
namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Lines of a run file: blank lines and lines starting with '#' are skipped.
bool ReadRunFile(const std::string& path, std::vector<std::string>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    out->push_back(line.substr(first));
  }
  return true;
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Sleeps up to `seconds`, in short steps so that a shutdown is noticed.
void Pause(const ManagerService& service, double seconds) {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  while (!service.shutting_down() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Sends the queued runs once the driver has answered a Start, each after `delay` seconds.
void SendRuns(ManagerService* service, std::vector<RunCommand> runs, double delay) {
  while (!service->WaitStartAnswered(std::chrono::seconds(1))) {
    if (service->shutting_down()) return;
  }
  for (const RunCommand& run : runs) {
    Pause(*service, delay);
    if (service->shutting_down()) return;
    std::string error;
    if (!service->SendRun(run, std::chrono::seconds(30), &error)) PrintLine("run failed: " + error);
  }
}

// "a;b;c" into its parts; empty parts are dropped.
std::vector<std::string> SplitIds(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ';')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The commands of standard input, one a line (README.md lists them). End of input only ends the
// commands.
void ReadCommands(ManagerService* service) {
  constexpr std::chrono::seconds kWait(10);
  std::string pending;
  char buf[1024];
  while (!service->shutting_down()) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) {
      // A background job may not read its terminal; it may be brought to the foreground later.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      size_t first = line.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      line.erase(0, first);
      std::string error;
      if (line.rfind("run ", 0) == 0) {
        RunCommand run;
        if (!ParseRunCommand(line.substr(4), &run, &error) ||
            !service->SendRun(run, std::chrono::seconds(10), &error)) {
          PrintLine("run failed: " + error);
        }
      } else if (line == "start") {
        if (!service->SendStart(&error)) PrintLine("start failed: " + error);
      } else if (line.rfind("config ", 0) == 0) {
        std::string config;
        if (!ReadFile(line.substr(7), &config) || !nlohmann::json::accept(config)) {
          PrintLine("config failed: cannot read JSON from " + line.substr(7));
        } else {
          service->SetConfig(std::move(config));
          PrintLine("config set from " + line.substr(7));
        }
      } else if (line == "schema") {
        if (!service->SendSchema(kWait, &error)) PrintLine("schema failed: " + error);
      } else if (line.rfind("write-tag ", 0) == 0) {
        RunCommand run;
        if (!ParseRunCommand(line.substr(10), &run, &error) ||
            !service->SendWriteTag(run, kWait, &error)) {
          PrintLine("write-tag failed: " + error);
        }
      } else if (line.rfind("batch-run ", 0) == 0) {
        RunCommand run;
        if (!ParseRunCommand(line.substr(10), &run, &error) ||
            !service->SendBatchRun({run.table, SplitIds(run.device), run.serial_no, run.command},
                                   kWait, &error)) {
          PrintLine("batch-run failed: " + error);
        }
      } else if (line == "debug" || line.rfind("debug ", 0) == 0) {
        if (!service->SendDebug(line.size() > 6 ? line.substr(6) : "", kWait, &error)) {
          PrintLine("debug failed: " + error);
        }
      } else if (line.rfind("http-proxy ", 0) == 0) {
        std::string rest = line.substr(11);
        size_t space = rest.find(' ');
        HttpProxyCall call{rest.substr(0, space), "",
                           space == std::string::npos ? "" : rest.substr(space + 1)};
        if (!service->SendHttpProxy(call, kWait, &error)) PrintLine("http-proxy failed: " + error);
      } else if (line == "streams") {
        PrintLine("open streams: " + std::to_string(service->OpenStreams()));
      } else if (line == "quit") {
        kill(getpid(), SIGTERM);
        return;
      } else {
        PrintLine("unknown command: " + line +
                  " (known: run, write-tag, batch-run, schema, debug, http-proxy, start, config, "
                  "streams, quit)");
      }
    }
  }
}

int Main(int argc, char** argv) {
  CLI::App app{"A stand-in for the driver manager: serves DriverService to one driver."};
  std::string listen = "127.0.0.1:0";
  std::string config_path;
  std::vector<std::string> run_texts;
  std::string run_file;
  double run_delay = 1.0;
  app.add_option("--listen", listen, "host:port to listen on (port 0: a free one)");
  app.add_option("--config", config_path, "instance configuration (JSON) sent with Start")
      ->required();
  app.add_option("--run", run_texts,
                 "'table,device,serialNo,commandJSON': a Run request sent after the Start was "
                 "answered (repeatable)");
  app.add_option("--run-file", run_file, "Run requests, one 'table,device,serialNo,json' a line");
  app.add_option("--run-delay", run_delay, "seconds to wait before each Run request")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  std::string config;
  if (!ReadFile(config_path, &config)) {
    std::cerr << "tcd-manager-sim: cannot read " << config_path << "\n";
    return 1;
  }
  if (!nlohmann::json::accept(config)) {
    std::cerr << "tcd-manager-sim: " << config_path << " is not valid JSON\n";
    return 1;
  }
  if (!run_file.empty() && !ReadRunFile(run_file, &run_texts)) {
    std::cerr << "tcd-manager-sim: cannot read " << run_file << "\n";
    return 1;
  }
  std::vector<RunCommand> runs;
  for (const std::string& text : run_texts) {
    RunCommand run;
    std::string error;
    if (!ParseRunCommand(text, &run, &error)) {
      std::cerr << "tcd-manager-sim: --run " << text << ": " << error << "\n";
      return 1;
    }
    runs.push_back(std::move(run));
  }

  // Signals are taken by one thread; every other thread inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);

  ManagerService service(config, PrintLine);
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(100 << 20);
  builder.SetMaxSendMessageSize(100 << 20);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "tcd-manager-sim: cannot listen on " << listen << "\n";
    return 1;
  }
  std::string host = listen.substr(0, listen.rfind(':'));
  if (host.empty()) host = "0.0.0.0";
  PrintLine("listening on " + host + ":" + std::to_string(port));

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    PrintLine("stopping");
    service.Shutdown();
    // Open streams are cancelled once the grace period is over.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  });
  std::thread runner;
  if (!runs.empty()) runner = std::thread(SendRuns, &service, std::move(runs), run_delay);
  // Blocked in read until input comes; never joined.
  std::thread(ReadCommands, &service).detach();

  server->Wait();
  stopper.join();
  if (runner.joinable()) runner.join();
  std::fflush(stdout);
  // The input thread may still sit in read(); leave without waiting for it.
  _exit(0);
}

}  // namespace
}  // namespace tcd::manager_sim

int main(int argc, char** argv) { return tcd::manager_sim::Main(argc, argv); }
