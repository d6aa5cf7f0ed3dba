// tcd-device-sim: a fake TCP device for trying the driver and writing handler scripts without
// hardware. See README.md in this folder for examples.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "sdk/utils/format.h"
#include "tools/device-sim/simulator.h"

namespace tcd::device_sim {
namespace {

// "host:port", ":port" or just "port" (then on 127.0.0.1).
bool ParseListen(const std::string& text, std::string* host, uint16_t* port) {
  size_t colon = text.rfind(':');
  std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  *host = colon == std::string::npos || colon == 0 ? "127.0.0.1" : text.substr(0, colon);
  unsigned value = 0;
  const char* end = port_text.data() + port_text.size();
  auto [stop, ec] = std::from_chars(port_text.data(), end, value);
  if (port_text.empty() || ec != std::errc() || stop != end || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Reads "drop", "pause", "resume" and "quit" lines from standard input until `stop_fd` becomes
// readable. End of input only ends the commands: the simulator keeps running in the background.
void ReadCommands(Simulator* sim, int stop_fd, std::function<void(const std::string&)> log) {
  std::string pending;
  char buf[512];
  while (true) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EIO) {
      // A background job of an interactive shell may not read its terminal; try again later,
      // as the job may be brought to the foreground.
      pollfd stop{stop_fd, POLLIN, 0};
      if (poll(&stop, 1, 1000) > 0) return;
      continue;
    }
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string cmd(TrimBlanks(std::string_view(pending).substr(0, nl)));
      pending.erase(0, nl + 1);
      if (cmd.empty()) continue;
      log("command: " + cmd);
      if (cmd == "drop") {
        sim->Drop();
      } else if (cmd == "pause") {
        sim->Pause();
      } else if (cmd == "resume") {
        sim->Resume();
      } else if (cmd == "quit" || cmd == "exit") {
        // The main thread waits for this signal; quitting goes the same way as Ctrl-C.
        kill(getpid(), SIGTERM);
        return;
      } else {
        log(Sprintf("unknown command %q (drop, pause, resume, quit)", cmd));
      }
    }
  }
}

int Main(int argc, char** argv) {
  CLI::App app{"tcd-device-sim: a TCP device simulator that streams frames to its clients"};
  std::string listen = "127.0.0.1:0";
  std::string frames_file, gen_name, respond_file;
  double rate = 1.0;
  std::optional<uint64_t> count, drop_after;
  GeneratorOptions gen;
  unsigned unit = 1;
  bool verbose = false;
  app.add_option("--listen", listen, "host:port to listen on; port 0 picks a free one")
      ->capture_default_str();
  auto* frames_opt =
      app.add_option("--frames", frames_file, "file with one frame per line (hex or text:...)");
  app.add_option("--gen", gen_name, "frame generator: line, length or modbus")
      ->excludes(frames_opt)
      ->check(CLI::IsMember(GeneratorNames()));
  app.add_option("--rate", rate, "frames per second to each connection (0: none)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--count", count, "frames per connection (default: no end)");
  app.add_option("--device-id", gen.device_id,
                 "device id written by the line and length generators")
      ->capture_default_str();
  app.add_option("--unit", unit, "slave address of the modbus generator")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  app.add_option("--respond", respond_file, "file of \"REQUEST => RESPONSE\" lines");
  app.add_option("--drop-after", drop_after, "close each connection after this many frames")
      ->check(CLI::PositiveNumber);
  app.add_flag("-v,--verbose", verbose, "log every frame sent");
  app.footer(
      "Commands on standard input: drop (close the connections), pause (close them and refuse new "
      "ones), resume (accept again), quit.");
  CLI11_PARSE(app, argc, argv);
  gen.unit_id = static_cast<uint8_t>(unit);

  SimulatorOptions options;
  if (!ParseListen(listen, &options.host, &options.port)) {
    std::cerr << "bad --listen " << listen << ": expected host:port" << std::endl;
    return 2;
  }
  options.rate = rate;
  options.count = count;
  options.drop_after = drop_after;
  options.verbose = verbose;
  if (!frames_file.empty()) {
    std::vector<Bytes> frames;
    if (Error err = LoadFramesFile(frames_file, &frames)) {
      std::cerr << err.Text() << std::endl;
      return 1;
    }
    options.source = MakeListFactory(std::move(frames));
  } else if (!gen_name.empty() || respond_file.empty()) {
    // With nothing said about what to stream, stream text lines.
    if (Error err =
            MakeGeneratorFactory(gen_name.empty() ? "line" : gen_name, gen, &options.source)) {
      std::cerr << err.Text() << std::endl;
      return 2;
    }
  }
  if (!respond_file.empty()) {
    if (Error err = LoadResponsesFile(respond_file, &options.responses)) {
      std::cerr << err.Text() << std::endl;
      return 1;
    }
  }

  // Signals are taken by sigwait below, so every thread must have them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Reading the terminal from a background job would stop the process instead of failing.
  signal(SIGTTIN, SIG_IGN);

  Simulator sim(std::move(options));
  if (Error err = sim.Start()) {
    std::cerr << err.Text() << std::endl;
    return 1;
  }
  std::cout << "listening on " << sim.address() << std::endl;

  int stop_pipe[2];
  if (pipe(stop_pipe) != 0) {
    std::cerr << "pipe failed" << std::endl;
    return 1;
  }
  std::thread commands(ReadCommands, &sim, stop_pipe[0], StderrLog);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  StderrLog(sig == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM");
  sim.Stop();
  char b = 1;
  [[maybe_unused]] ssize_t n = write(stop_pipe[1], &b, 1);
  commands.join();
  close(stop_pipe[0]);
  close(stop_pipe[1]);
  return 0;
}

}  // namespace
}  // namespace tcd::device_sim

int main(int argc, char** argv) { return tcd::device_sim::Main(argc, argv); }
