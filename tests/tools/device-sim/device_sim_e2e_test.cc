// Runs the built tcd-device-sim the way a script would: read the port from its first line of
// output, connect, read frames, then stop it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/device-sim/sim_client.h"

// POSIX leaves the declaration of this variable to the program. It must stand outside the
// namespaces to name the C library's symbol.
extern char** environ;

namespace tcd::device_sim {
namespace {

// A child process with pipes on its standard input and output. The constructor starts it, and
// started() tells whether that worked. Wait collects the exit status and records it in exited_, so
// the destructor kills only a child that has not been collected; after that the system may give
// the pid to another process.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    std::string binary = std::string(TCD_BINARY_DIR) + "/tools/device-sim/tcd-device-sim";
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    // These pointers go into the strings of args, so args may not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child drops its copies of the ends the parent uses. If it kept the write end of its own
    // input, it could never see end of file there.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Without closing the parent's copy of the write end, a child that died early would not show
    // up as end of file in FirstLine.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~SimProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdin_);
    close(stdout_);
  }

  bool started() const { return pid_ > 0; }
  void Signal(int sig) { kill(pid_, sig); }
  bool Command(const std::string& line) {
    std::string text = line + "\n";
    return write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The first line of standard output, or "" after the time-out.
  std::string FirstLine() {
    std::string line;
    char c;
    while (true) {
      pollfd p{stdout_, POLLIN, 0};
      // Reads one byte at a time so that nothing after the newline is consumed. The 20 seconds
      // apply to each byte, not to the line, and end of file also gives "", dropping a partial
      // line.
      if (poll(&p, 1, 20000) <= 0 || read(stdout_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  // The exit status, or -1 when the process has not ended within the time-out.
  int Wait() {
    // 1000 tries with 20 ms between them make about 20 seconds.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal is reported the way shells do it, as 128 plus the number, so SIGKILL
        // gives 137 and cannot pass for a clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Returns 0 when the line does not have the expected start, including the empty line of a
// time-out; the tests treat 0 as a failure.
uint16_t PortOf(const std::string& line) {
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return 0;
  return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(DeviceSimProcessTest, StreamsCountedFramesAndQuitsOnCommand) {
  SimProcess sim({"--gen", "line", "--device-id", "e2e", "--rate", "50", "--count", "2"});
  ASSERT_TRUE(sim.started());
  std::string first = sim.FirstLine();
  uint16_t port = PortOf(first);
  ASSERT_NE(port, 0) << first;

  testing::SimClient client(port);
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 2; ++i) {
    auto line = client.ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("e2e,", 0), 0u) << *line;
  }
  ASSERT_TRUE(sim.Command("quit"));
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_TRUE(client.WaitClosed());
}

TEST(DeviceSimProcessTest, PlaysAFramesFileAndExitsOnSigterm) {
  // The process id in the name keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("devsim-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto frames = dir / "frames.txt";
  // The doubled backslashes put the escapes themselves into the file, so the simulator has to turn
  // them into a line ending. The comment and the blank lines yield no frame, and the hex bytes 48
  // 49 0D 0A spell "HI" with its line ending.
  std::ofstream(frames) << "# a comment\ntext:hello\\r\\n\n\n48 49 0D 0A\n";

  SimProcess sim({"--frames", frames.string(), "--rate", "50"});
  ASSERT_TRUE(sim.started());
  uint16_t port = PortOf(sim.FirstLine());
  ASSERT_NE(port, 0);
  testing::SimClient client(port);
  EXPECT_EQ(client.ReadLine(), "hello\r\n");
  EXPECT_EQ(client.ReadLine(), "HI\r\n");
  // The file has two frames, so a third read shows that playback starts again from the top.
  EXPECT_EQ(client.ReadLine(), "hello\r\n");
  sim.Signal(SIGTERM);
  // Zero means the simulator handled the signal and ended by itself; the default action would make
  // Wait return 128 + 15 = 143.
  EXPECT_EQ(sim.Wait(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tcd::device_sim
