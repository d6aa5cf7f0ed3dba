#pragma once
// A mosquitto of the test's own on a free loopback port, stopped and started again at will.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tcd::testing {

class MosquittoProcess {
 public:
  // `extra` is appended to the configuration (one option a line; "{dir}" stands for the broker's
  // own temporary directory). A persistent broker keeps its
  // sessions (and their queued messages) across a restart; without `anonymous`, clients need the
  // credentials of the password file that `extra` names.
  explicit MosquittoProcess(const std::string& extra = "", bool persistent = false,
                            bool anonymous = true) {
    char tmpl[] = "/tmp/tcd-mosquitto-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = FreePort();
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous " << (anonymous ? "true" : "false") << "\n"
         << "persistence " << (persistent ? "true" : "false") << "\n"
         << "persistence_location " << dir_ << "/\n"
         << "log_dest file " << dir_ << "/mosquitto.log\n"
         << ExpandDir(extra);
  }

  ~MosquittoProcess() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  // Freezes (SIGSTOP) or resumes (SIGCONT) the broker: connections stay open, nothing is read.
  void Pause() const { kill(pid_, SIGSTOP); }
  void Resume() const { kill(pid_, SIGCONT); }

  // Run as root, mosquitto drops to its own user before reading its files.
  void GiveToBrokerUser(const std::string& path) const {
    if (getuid() != 0) return;
    if (passwd* pw = getpwnam("mosquitto")) {
      if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    }
  }

  // Starts the broker and waits (generously) until it accepts connections.
  bool Start() {
    GiveToBrokerUser(dir_);
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with a killed test, unless the broker changed its user already.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::string conf = dir_ + "/mosquitto.conf";
      execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    for (int i = 0; i < 300; ++i) {
      if (Accepts()) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM (a paused broker is resumed to take it), then waits for the process to end; one that
  // has not ended after ten seconds is killed.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);
    int status;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  // A loopback port free now, for a further listener of `extra`.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  static bool Available() { return std::system("mosquitto -h >/dev/null 2>&1") != 32512; }

 private:
  std::string ExpandDir(std::string text) const {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir_);
    return text;
  }

  bool Accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tcd::testing
