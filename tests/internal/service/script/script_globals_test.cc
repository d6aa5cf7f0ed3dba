/*
 * Runs small scripts that use `require`, `console` and `logger`, and checks what they return,
 * print or log. The module tests need real files, so a guard object switches the process into a
 * temporary directory and back. The output tests catch stdout or install a capturing log writer
 * around a handler call. Working directory, stdout and logger belong to the whole process, so each
 * test puts back what it changed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "logger/logger.h"
#include "tests/internal/service/script/script_test_support.h"
#include "tests/logger/test_support.h"

namespace tcd::script {
namespace {

namespace fs = std::filesystem;
using testing::EvalText;
using ::testing::HasSubstr;
using testing::NewVM;

// Runs the test inside a fresh working directory holding the given files.
class WorkingDirectory {
 public:
  // The working directory is a subdirectory "work" rather than the temporary root, which leaves
  // room for files that exist but lie outside it. The process id keeps parallel test processes
  // apart, and the first remove_all clears what an aborted run with the same id left behind.
  WorkingDirectory() {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("script_require_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    fs::current_path(dir_ / "work");
  }
  // Leaves the directory before deleting it; otherwise the process would be left with a working
  // directory that no longer exists.
  ~WorkingDirectory() {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Paths are relative to the temporary root, so files meant for the script's working directory
  // start with "work/". The stream is a temporary, closed at the end of the statement, so the text
  // is on disk when Write returns.
  void Write(const fs::path& relative, std::string_view text) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

 private:
  fs::path old_;
  fs::path dir_;
};

TEST(RequireTest, NativeModules) {
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM("function handler() {}", &vm));
  // Arguments without a placeholder are appended after a space, objects in inspected form: in the
  // third case %s takes 'x', %% becomes a single %, and the object, array and Buffer follow.
  // Without a format string the values are simply joined by spaces.
  const std::pair<const char*, const char*> cases[] = {
      {"require('console') === console", "true"},
      {"require('util').format('%s=%d %j', 'a', 42, {b: [1]})", "a=42 {\"b\":[1]}"},
      {"require('util').format('%s %%', 'x', {a: 'y', n: null}, [1, 2], Buffer.from([1, 255]))",
       "x % { a: 'y', n: null } [ 1, 2 ] <Buffer 01 ff>"},
      {"require('util').format(1, 'two', undefined)", "1 two undefined"},
  };
  for (const auto& [expression, want] : cases) EXPECT_EQ(EvalText(*vm, expression), want);
}

TEST(RequireTest, FileModulesFromTheWorkingDirectoryOnly) {
  WorkingDirectory cwd;
  // calc.js reads its data relative to its own directory, not the working directory, and finds
  // "pkg" by walking up to work/node_modules, where package.json names the main file. So
  // `twice(21)` is 21 * 2 = 42, and with the name appended "42pkg".
  cwd.Write("work/lib/calc.js",
            "var data = require('./data.json');\n"
            "exports.twice = function (x) { return x * data.factor; };\n"
            "exports.name = require('pkg').name;");
  cwd.Write("work/lib/data.json", R"({"factor": 2})");
  cwd.Write("work/node_modules/pkg/package.json", R"({"main": "main.js"})");
  cwd.Write("work/node_modules/pkg/main.js", "module.exports = {name: 'pkg'};");
  cwd.Write("secret.js", "module.exports = 'secret';");
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM("var calc = require('./lib/calc'); function handler() {}", &vm));
  EXPECT_EQ(EvalText(*vm, "calc.twice(21) + calc.name"), "42pkg");
  // A later require, made after the program has run, gives the same module object instead of
  // running the file again.
  EXPECT_EQ(EvalText(*vm, "require('./lib/calc') === calc"), "true");
  // secret.js does exist one level up, so the error comes from the directory rule and not from a
  // missing file. The absolute path below leads to the same file and is refused in the same way.
  EXPECT_THAT(EvalText(*vm, "require('../secret')"), HasSubstr("outside the working directory"));
  EXPECT_THAT(
      EvalText(*vm, "require('" + (fs::current_path().parent_path() / "secret").string() + "')"),
      HasSubstr("outside the working directory"));
  EXPECT_THAT(EvalText(*vm, "require('./missing')"), HasSubstr("Cannot find module './missing'"));
  // A failed require is an ordinary script exception.
  EXPECT_EQ(EvalText(*vm, "try { require('nothing'); } catch (e) { 'caught' }"), "caught");
}

TEST(ConsoleTest, LogWritesOneStdoutLineWithLocalDateTime) {
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM("function handler() { console.log('a=%d', 1, {b: 2}); }", &vm));
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(vm->CallWithClient({}, nullptr));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // regex_match must cover the whole output, so a second line or any stray text fails the test.
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d a=1 \{ b: 2 \}\n)")))
      << out;
}

using logger::testing::CaptureWriter;

TEST(LoggerTest, ScriptLoggerAndConsoleWarnReachTheProcessLog) {
  auto writer = std::make_shared<CaptureWriter>();
  logger::LogSettings settings;
  settings.level = 5;
  logger::InitLogger(settings, writer);
  ScriptVMEnv env;
  env.group_id = "g1";
  std::unique_ptr<ScriptVM> vm;
  ASSERT_FALSE(NewVM(R"(function handler() {
  logger.Info('text', 1, true);
  logger.Error('bad', 2.5);
  console.warn('w%s', 1);
})",
                     &vm, {}, env));
  ASSERT_FALSE(vm->CallWithClient({}, nullptr));
  const std::vector<std::string> records = writer->Records();
  ASSERT_EQ(records.size(), 3u);
  // One record for each call, in call order, with the arguments joined by spaces. The table and
  // module fields are the names NewVM gives its runtimes, and the group comes from `env.group_id`.
  EXPECT_THAT(records[0], HasSubstr(R"("level":"INFO","msg":"text 1 true")"));
  for (const char* field :
       {R"("module":"数据处理脚本")", R"("table":"table-1")", R"("group":"g1")"}) {
    EXPECT_THAT(records[0], HasSubstr(field));
  }
  EXPECT_THAT(records[1], HasSubstr(R"("level":"ERROR","msg":"bad 2.5")"));
  // console.warn: info level, without the runtime's fields.
  EXPECT_THAT(records[2], HasSubstr(R"("level":"INFO","msg":"w1")"));
  EXPECT_THAT(records[2], ::testing::Not(HasSubstr("table-1")));
  // Puts default settings back so that later tests do not log into this test's writer.
  logger::InitLogger(logger::LogSettings{});
}

}  // namespace
}  // namespace tcd::script
