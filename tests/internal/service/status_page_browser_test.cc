// The status page as an operator sees it: a headless Chromium loads it from the profiling server
// while the driver runs two tables on loopback, one device up and one whose server is gone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

#include "internal/service/tcp_client_driver.h"
#include "logger/logger.h"
#include "sdk/driver/pprof.h"
#include "tests/e2e/process_fixture.h"
#include "tests/internal/service/captured_log.h"
#include "tests/internal/service/fake_app.h"
#include "tests/internal/service/fake_device.h"
#include "tests/sdk/driver/scrape.h"

// Starts the driver and the profiling server in-process, then checks the HTML that a separately
// spawned browser prints after loading the status page. The test first polls the JSON form of the
// status until both connection states appear, because the browser dumps the DOM only once and
// could otherwise catch a device still connecting. The dump travels through temporary files, and
// string searches pick out each device's table row, so every state is checked against its own
// address.
extern char** environ;

namespace tcd {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::FakeApp;
using testing::FakeDevice;

// The browser's path, or "" when it is not installed.
std::string FindChromium() {
  // An unset PATH falls back to /usr/bin; the first directory holding an executable match wins.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/chromium";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct Browsed {
  bool finished = false;  // within the time limit, with status 0
  std::string dom;
  std::string errors;
};

// Runs `chromium --dump-dom url` for at most `limit`; a browser that takes longer is killed.
Browsed DumpDom(const std::string& chromium, const std::string& url, std::chrono::seconds limit) {
  // The process id keeps test processes running at the same time apart. Calls within one process
  // share the directory, so they must not overlap.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tcd-browser-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "dom.html").string(), err = (dir / "stderr.txt").string();
  std::vector<std::string> args = {
      chromium,         "--headless",
      "--no-sandbox",   "--disable-gpu",
      "--no-first-run", "--user-data-dir=" + (dir / "profile").string(),
      "--dump-dom",     url};
  // These pointers reach into the strings of args, so args must stay alive and unchanged until the
  // spawn. The null entry ends the list, as exec requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Closes inherited descriptors such as the driver's sockets in the child. Actions run in the
  // order added, so the opens below come after it and land on 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Browsed b;
  // The pid is not reliable after a failed spawn, so it is reset; the wait is then skipped and
  // finished stays false.
  if (posix_spawn(&pid, chromium.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid > 0) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    pid_t done = 0;
    // With WNOHANG, 0 means still running, so the loop ends on exit, on a waitpid error (-1) or at
    // the deadline.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done == 0) {
      kill(pid, SIGKILL);
      // Reaps the killed child so no zombie remains; this wait can block because SIGKILL cannot be
      // ignored.
      waitpid(pid, &status, 0);
    } else {
      b.finished = done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  // A file that was never created reads as an empty string.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  b.dom = read(out);
  b.errors = read(err);
  // The error_code overload keeps a failed cleanup from throwing; both files have been read by
  // now.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return b;
}

// An address on loopback where nothing listens.
std::string ClosedAddress() { return "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()); }

json Table(const std::string& id, const std::string& address) {
  // The extra brace layer around the timer makes it a JSON array holding one object, rather than
  // an object.
  json settings = {
      {"address", address},
      {"reconnectInterval", 1},
      {"splitHandler", "function handler() { return {}; }"},
      {"parseHandler", "function handler() {}"},
      {"connectionHandler", "function handler() {}"},
      {"commandHandler", "function handler() {}"},
      {"timers", {{{"enabled", true}, {"interval", 30}, {"script", "function handler() {}"}}}}};
  return {{"id", id},
          {"device", {{"tags", {{{"id", "t"}}}}, {"settings", settings}}},
          {"devices", {{{"id", id + "-1"}, {"device", {{"settings", {{"customID", "M1"}}}}}}}}};
}

// The table row of the page that shows `address`, or "".
std::string RowOf(const std::string& dom, const std::string& address) {
  const size_t at = dom.find(">" + address + "<");
  if (at == std::string::npos) return "";
  const size_t begin = dom.rfind("<tr", at);
  const size_t end = dom.find("</tr>", at);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return dom.substr(begin, end - begin);
}

TEST(StatusPageBrowserTest, ShowsTablesAndAddressesAndMarksADeviceThatIsDown) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    if (std::getenv("CI")) FAIL() << "chromium is not installed; the CI machine must have it";
    GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  }
  // The driver's lines stay out of the test's output.
  logger::InitLogger(logger::LogSettings{}, std::make_shared<testing::CapturedLog>());
  // Locals are destroyed in reverse order, so settings, app and device outlive the driver that
  // uses them.
  Config settings;
  FakeApp app;
  FakeDevice device;
  const std::string dead = ClosedAddress();
  TcpClientDriver driver(&settings, nullptr);
  json instance = {{"id", "i"},
                   {"tables", {Table("climate", device.address()), Table("boilers", dead)}}};
  // A false result means the start succeeded.
  ASSERT_FALSE(driver.Start(CallContext(), app, instance.dump()));

  auto server = PprofServer::Start({true, "127.0.0.1", "0", ""}, {});
  // Port "0" lets the system choose, so the real number is awaited for about 2 seconds (200 x 10
  // ms).
  for (int i = 0; i < 200 && server->BoundPort() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(server->BoundPort(), 0);
  // Both connections settled: one up, one refused.
  bool settled = false;
  // Both states must appear in the same response; the pauses add up to about 10 seconds.
  for (int i = 0; i < 100 && !settled; ++i) {
    auto page = testing::Fetch(server->BoundPort(), "/status.json");
    ASSERT_TRUE(page);
    settled = page->body.find(R"("state":"connected")") != std::string::npos &&
              page->body.find(R"("state":"down")") != std::string::npos;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(settled);

  const std::string url = "http://127.0.0.1:" + std::to_string(server->BoundPort()) + "/status";
  Browsed b = DumpDom(chromium, url, seconds(60));
  ASSERT_TRUE(b.finished) << b.errors;
  for (const char* table : {"climate", "boilers"})
    EXPECT_NE(b.dom.find(std::string(">") + table + "<"), std::string::npos) << table << b.dom;
  // Cutting out each row ties a state to its device; searching the whole page would also pass with
  // the two states swapped.
  const std::string up = RowOf(b.dom, device.address());
  const std::string down = RowOf(b.dom, dead);
  ASSERT_FALSE(up.empty()) << b.dom;
  ASSERT_FALSE(down.empty()) << b.dom;
  EXPECT_NE(up.find(R"(data-state="connected")"), std::string::npos) << up;
  EXPECT_NE(down.find(R"(data-state="down")"), std::string::npos) << down;
  EXPECT_NE(down.find(R"(<span class="badge down">down</span>)"), std::string::npos) << down;
  EXPECT_NE(down.find("connection refused"), std::string::npos) << down;

  server->Stop();
  (void)driver.Stop(CallContext(), app);
}

}  // namespace
}  // namespace tcd
