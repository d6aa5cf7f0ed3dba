// The demo script runs a folder of one's own: a scratch copy of the binary example, given by a
// path relative to where the script is started, publishes its points; the folder is left as it
// was, and everything the script started stops with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tcd {
namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RunExampleTest, AFolderOfOnesOwnRunsFromAScratchDirectory) {
  namespace fs = std::filesystem;
  const fs::path scratch =
      fs::temp_directory_path() / ("tcd-run-example-" + std::to_string(getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  fs::copy(fs::path(TCD_SOURCE_DIR) / "examples/binary-length", scratch / "mine");
  const std::string before = ReadText(scratch / "mine/instance.json");

  // TERM rather than INT: a background job of a non-interactive shell ignores INT.
  const std::string command = "cd '" + scratch.string() +
                              "' && (TCD_SKIP_BUILD=1 BUILD_DIR='" TCD_BINARY_DIR
                              "' bash '" TCD_SOURCE_DIR
                              "/scripts/run.sh' --example mine > run.log 2>&1 & pid=$!; "
                              "for i in $(seq 1 240); do "
                              "grep -q 'data/default/tanks/tank-3' run.log && break; sleep 0.25; "
                              "done; kill -TERM $pid; wait $pid; true)";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string log = ReadText(scratch / "run.log");
  EXPECT_NE(log.find("data/default/tanks/tank-2 "), std::string::npos) << log;
  EXPECT_NE(log.find("data/default/tanks/tank-3 "), std::string::npos) << log;
  EXPECT_NE(log.find("run: stopping"), std::string::npos) << log;
  EXPECT_EQ(ReadText(scratch / "mine/instance.json"), before);
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace tcd
