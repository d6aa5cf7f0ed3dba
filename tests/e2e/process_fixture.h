/*
 * Launches the driver with posix_spawn and lets a test poll its output files and its exit status.
 * The constructor does the launch, so a test can check started(), wait for a text in the output,
 * send a signal and collect the status with Wait. Wait and Running both reap the child and record
 * that in exited_, which tells the destructor whether a process is left to kill.
 */
#pragma once
// Runs the driver binary as a child process with its own working directory, environment and
// captured output, for whole-process tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tcd::testing {

// A loopback port nothing listens on (free when probed).
inline int FreeLoopbackPort() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks a free port and getsockname reads back which
  // one.
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  close(probe);
  return ntohs(addr.sin_port);
}

class DriverProcess {
 public:
  DriverProcess(std::filesystem::path workdir, std::vector<std::string> args,
                std::map<std::string, std::string> env = {})
      : workdir_(std::move(workdir)) {
    std::string binary = std::string(TCD_BINARY_DIR) + "/tcp-client-driver";
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // An inherited variable that env also names is dropped, so the child gets one entry per
      // override: with SERVICEID in env, an inherited SERVICEID=x is left out and the new value is
      // added below.
      if (!env.count(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
    }
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    // The pointers refer into argv_s and env_s, so both must be complete by now; a later push_back
    // could move the strings.
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in the order they are added. The output files are opened after
    // this directory change, so a relative workdir would be resolved from inside itself; pass an
    // absolute one.
    posix_spawn_file_actions_addchdir_np(&fa, workdir_.c_str());
    // Only the standard streams: sockets of the test (fake devices, broker clients) must not
    // stay open in the driver.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // O_TRUNC empties the files at each launch, so output of an earlier process in the same
    // directory cannot satisfy a wait.
    posix_spawn_file_actions_addopen(&fa, 1, (workdir_ / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (workdir_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  ~DriverProcess() {
    // Covers a test that returns early or whose Wait timed out; waitpid then keeps the killed
    // child from staying a zombie.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void Signal(int sig) { kill(pid_, sig); }

  // Waits for the exit status; -1 on time-out (the process is then killed).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Death by a signal is reported as 128 plus its number, so an unhandled SIGTERM (15) gives
        // 143 and cannot be mistaken for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  bool Running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

  std::string Stdout() const { return Read("stdout.txt"); }
  std::string Stderr() const { return Read("stderr.txt"); }

  // Waits until standard output or error contains `text`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Both files are read in full each round, so text printed before the call counts too. The loop
    // does not watch the process: if it ends without printing the text, the whole limit passes.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string Read(const char* name) const {
    std::ifstream in(workdir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path workdir_;
  pid_t pid_ = -1;
  // Set once waitpid has returned the child. The system may reuse the pid after that, so the
  // destructor must not signal it.
  bool exited_ = false;
};

}  // namespace tcd::testing
