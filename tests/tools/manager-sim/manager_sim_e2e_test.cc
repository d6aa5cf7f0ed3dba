// The whole local chain as the demo runs it: the device simulator, the manager simulator with the
// line-protocol example, the real driver binary, and mosquitto and etcd from the environment
// (TCD_TEST_MQTT_HOST / TCD_TEST_MQTT_PORT, TCD_TEST_ETCD_ENDPOINT; skipped without them).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/manager-sim/manager_service.h"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawnp so that
// children inherit this process's environment.
extern char** environ;

namespace tcd::manager_sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives "" for a file that cannot be opened. Child calls it again and again on files that are
// still being written, so a result may end in the middle of a line.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is closed on return, so the text is on file before a child that reads it is started.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, since an empty
// text is found everywhere and the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A child process with its output in files of `dir` and a pipe on its standard input.
class Child {
 public:
  // `args` is taken by value because argv needs writable char pointers; they point into these
  // strings, which live until the constructor returns.
  Child(const fs::path& dir, const std::string& name, std::vector<std::string> args,
        const fs::path& workdir = {})
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    // On this early return pid_ is still -1, so started() reports the failure.
    if (pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order they are added. The directory changes before the output files
    // are opened, so `dir` has to be absolute when a workdir is given.
    if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The name is looked up in PATH when it has no slash, which is how mosquitto_sub is found.
    // After a failure pid_ is set back to -1, so that Stop() never signals some other process.
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    stdin_ = in[1];
  }

  // Also runs when an ASSERT leaves the test early, so no child is left behind. Stop() returns at
  // once if the process has been stopped before.
  ~Child() {
    Stop();
    if (stdin_ >= 0) close(stdin_);
  }

  bool started() const { return pid_ > 0; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  bool Send(const std::string& line) {
    std::string text = line + "\n";
    return write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Waits until standard output (or error) holds `text`.
  bool WaitFor(const std::string& text, bool in_stderr = false) {
    // Reads the whole file again every 50 ms for up to 90 s. Text written before the call counts
    // too, so waiting for the same text twice does not wait for a second event.
    for (auto until = std::chrono::steady_clock::now() + 90s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if ((in_stderr ? Err() : Out()).find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The port of the first line "listening on HOST:PORT", or "" after the time-out.
  std::string Port() {
    if (!WaitFor("\n")) return "";
    std::string first = Out().substr(0, Out().find('\n'));
    if (first.rfind("listening on ", 0) != 0) return "";
    return first.substr(first.rfind(':') + 1);
  }

  // SIGTERM, then SIGKILL when the process is still there after a generous wait; the exit
  // status, 128 + signal when killed.
  int Stop() {
    // Nothing is running: the start failed or an earlier Stop() has already collected the process.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // 600 rounds of 50 ms give the process 30 s to end by itself. With WNOHANG, waitpid returns 0
    // while it still runs.
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // An exit code is passed on as it is; a process that SIGTERM killed gives 128 + 15 = 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    // Blocks until the killed process is collected, so it does not remain as a zombie.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return 128 + SIGKILL;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(ManagerSimE2eTest, TheDriverStartsGetsRunRequestsAndPublishesPoints) {
  const char* etcd = std::getenv("TCD_TEST_ETCD_ENDPOINT");
  const char* mqtt_host = std::getenv("TCD_TEST_MQTT_HOST");
  const char* mqtt_port = std::getenv("TCD_TEST_MQTT_PORT");
  if (!etcd || !mqtt_host || !mqtt_port) {
    GTEST_SKIP() << "needs TCD_TEST_ETCD_ENDPOINT, TCD_TEST_MQTT_HOST and TCD_TEST_MQTT_PORT";
  }
  std::string tmpl = (fs::temp_directory_path() / "tcd-msim-e2e.XXXXXX").string();
  // mkdtemp writes the real name over the X's in `tmpl`, so `dir` can only be taken from it
  // afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string bin = TCD_BINARY_DIR;
  const fs::path examples = fs::path(TCD_SOURCE_DIR) / "examples";

  // The start order follows the ports: the device's goes into the manager's instance file, the
  // manager's into the driver's settings.
  Child device(dir, "device",
               {bin + "/tools/device-sim/tcd-device-sim", "--gen", "line", "--rate", "5"});
  ASSERT_TRUE(device.started());
  std::string device_port = device.Port();
  ASSERT_FALSE(device_port.empty()) << device.Err();

  WriteFile(dir / "instance.json",
            ReplaceAll(ReadFile(examples / "line-protocol" / "instance.json"), "@DEVICE_ADDRESS@",
                       "127.0.0.1:" + device_port));
  Child manager(
      dir, "manager",
      {bin + "/tools/manager-sim/tcd-manager-sim", "--config", (dir / "instance.json").string()});
  ASSERT_TRUE(manager.started());
  std::string manager_port = manager.Port();
  ASSERT_FALSE(manager_port.empty()) << manager.Err();

  fs::create_directories(dir / "driver" / "etc");
  std::string settings = ReadFile(examples / "local" / "config.yaml");
  settings = ReplaceAll(settings, "@GRPC_PORT@", manager_port);
  // The pattern spans two lines, so the host changes only where the MQTT port stands right below
  // it.
  settings = ReplaceAll(settings, "host: 127.0.0.1\n    port: @MQTT_PORT@",
                        std::string("host: ") + mqtt_host + "\n    port: " + mqtt_port);
  settings = ReplaceAll(settings, "@ETCD_ENDPOINT@", etcd);
  settings = ReplaceAll(settings, "@PPROF_PORT@", "0");
  WriteFile(dir / "driver" / "etc" / "config.yaml", settings);

  // Subscribed before the driver starts, so the first point is not missed.
  Child points(dir, "points",
               {"mosquitto_sub", "-h", mqtt_host, "-p", mqtt_port, "-v", "-t", "data/#", "-C", "1",
                "-W", "120"});
  ASSERT_TRUE(points.started());
  // The subscriber prints nothing once it is subscribed, so there is no text to wait for, only a
  // pause.
  std::this_thread::sleep_for(500ms);

  // The driver gets no path argument; it is started in the directory that holds etc/config.yaml.
  Child driver(dir, "driver", {bin + "/tcp-client-driver"}, dir / "driver");
  ASSERT_TRUE(driver.started());

  ASSERT_TRUE(manager.WaitFor("answer start start-1 {\"code\":200,\"error\":\"\""))
      << manager.Out();
  EXPECT_TRUE(points.WaitFor("data/default/climate/sensor-1 {")) << points.Out() << points.Err();
  // With -v the topic comes before the payload, so parsing starts at the first brace. The `false`
  // makes bad JSON a discarded value instead of an exception, and is_object() then fails.
  nlohmann::json point =
      nlohmann::json::parse(points.Out().substr(points.Out().find('{')), nullptr, false);
  ASSERT_TRUE(point.is_object()) << points.Out();
  EXPECT_EQ(point["id"], "sensor-1");
  EXPECT_TRUE(point["fields"]["temp"].is_number());
  // Humidity is scaled from percent to a fraction.
  EXPECT_LT(point["fields"]["hum"].get<double>(), 1.0);

  ASSERT_TRUE(manager.Send(
      R"(run climate,sensor-1,sn-7,{"id":"interval","ops":[{"param":"interval","value":"7"}]})"));
  EXPECT_TRUE(manager.WaitFor("answer run run-1 {\"code\":200,")) << manager.Out();
  // The device simulator reports the command it received on standard error, hence `true`.
  EXPECT_TRUE(device.WaitFor("SET,dev1,interval,7", true)) << device.Err();

  // A device the configuration does not have: the failure comes back in the answer.
  ASSERT_TRUE(manager.Send(R"(run climate,nobody,sn-8,{"id":"interval"})"));
  EXPECT_TRUE(manager.WaitFor("answer run run-2 {\"code\":400,")) << manager.Out();

  // The driver stops first, while the manager still runs and can log the closed stream. Status 0
  // means that the driver handled SIGTERM and exited by itself.
  EXPECT_EQ(driver.Stop(), 0) << driver.Err();
  EXPECT_TRUE(manager.WaitFor("stream start closed")) << manager.Out();
  EXPECT_EQ(manager.Stop(), 0);
  // Not reached after a failed ASSERT, so the files of such a run stay for a look.
  fs::remove_all(dir);
}

TEST(ManagerSimE2eTest, RunCommandsAreReadUpToTheThirdComma) {
  RunCommand run;
  std::string error;
  // The comma inside "1,2" lies behind the third one and has to stay in the command.
  ASSERT_TRUE(ParseRunCommand(R"(t1,d1,s1,{"id":"a","ops":[{"value":"1,2"}]})", &run, &error));
  EXPECT_EQ(run.table, "t1");
  EXPECT_EQ(run.device, "d1");
  EXPECT_EQ(run.serial_no, "s1");
  EXPECT_EQ(run.command, R"({"id":"a","ops":[{"value":"1,2"}]})");
  // Two commas leave no fourth part, so this fails; the next line has all four parts but its last
  // is not JSON.
  EXPECT_FALSE(ParseRunCommand("t1,d1,{}", &run, &error));
  EXPECT_FALSE(ParseRunCommand("t1,d1,s1,{not json", &run, &error));
}

// The instance files carry copies of the scripts next to them; they must not drift apart.
TEST(ManagerSimE2eTest, TheExampleConfigurationsHoldTheirScriptFiles) {
  const fs::path examples = fs::path(TCD_SOURCE_DIR) / "examples";
  const std::pair<const char*, const char*> handlers[] = {{"splitHandler", "split.js"},
                                                          {"parseHandler", "parse.js"},
                                                          {"connectionHandler", "connection.js"},
                                                          {"commandHandler", "command.js"}};
  for (const char* name : {"line-protocol", "modbus-binary"}) {
    SCOPED_TRACE(name);
    nlohmann::json instance = nlohmann::json::parse(ReadFile(examples / name / "instance.json"));
    const nlohmann::json& settings = instance["tables"][0]["device"]["settings"];
    for (const auto& [key, file] : handlers) {
      // Compared byte for byte, so even a changed line ending or final newline in the script file
      // fails here.
      EXPECT_EQ(settings[key], ReadFile(examples / name / file)) << key;
    }
    // The placeholder must stay in the shipped file, because the end-to-end test puts the device's
    // real address in its place.
    EXPECT_EQ(settings["address"], "@DEVICE_ADDRESS@");
  }
  nlohmann::json modbus =
      nlohmann::json::parse(ReadFile(examples / "modbus-binary" / "instance.json"));
  EXPECT_EQ(modbus["tables"][0]["device"]["settings"]["timers"][0]["script"],
            ReadFile(examples / "modbus-binary" / "timer-heartbeat.js"));
}

}  // namespace
}  // namespace tcd::manager_sim
