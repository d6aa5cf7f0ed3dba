// Cost of one handler call as a connection makes it: the split handler (a script one and the
// built-in delimiter splitter behind a script) and the parse handler, each given the bench
// pipeline's record line, called in one runtime over and over. The cases take turns, round by
// round, so that a slower spell of the host meets them all; the best and median rounds are printed.
//
//   bench_handlers [--calls=N] [--rounds=R] [--only=TEXT]
//   (default 100000 calls per round, 7 rounds; --only runs the cases whose name holds TEXT)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/pipeline_scripts.h"
#include "internal/service/handler_calls.h"
#include "internal/service/script/bindings/builtin_options.h"
#include "internal/service/script/script_vm.h"

namespace {

using namespace tcd;
using Clock = std::chrono::steady_clock;
using bench::kBuiltinSplit;
using bench::kParse;
using bench::kScriptSplit;

std::unique_ptr<script::ScriptVM> Runtime(const char* name, const char* source) {
  script::Program program;
  std::unique_ptr<script::ScriptVM> vm;
  Error e = script::CompileProgram(name, source, &program);
  if (!e)
    e = script::NewScriptVM(script::ScriptVMEnv{}, "t1", name, program,
                            {script::bindings::CrcOption(), script::bindings::SplitterOption()},
                            &vm);
  if (e) {
    std::fprintf(stderr, "%s: %s\n", name, e.Text().c_str());
    std::exit(1);
  }
  return vm;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 100000, rounds = 7;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
  }
  // A record line as the pipeline bench's devices send it, with the start of the next one.
  std::string line = "M0";
  for (int j = 0; j < 10; ++j) line += ',' + std::to_string((j * 101) % 4000) + ".5";
  const std::string stream = line + "\nM0,1";
  const std::span<const uint8_t> received(reinterpret_cast<const uint8_t*>(stream.data()),
                                          stream.size());
  const std::span<const uint8_t> packet = received.first(line.size());

  auto script_split = Runtime("split-script", kScriptSplit);
  auto builtin_split = Runtime("split-builtin", kBuiltinSplit);
  auto parse = Runtime("parse", kParse);
  struct Case {
    const char* name;
    std::function<bool()> call;
    std::vector<double> us;
  };
  std::vector<Case> cases = {
      {"split, script",
       [&] {
         return CallSplitHandler(*script_split, received, false).kind == SplitAnswer::kPacket;
       },
       {}},
      {"split, built-in",
       [&] {
         return CallSplitHandler(*builtin_split, received, false).kind == SplitAnswer::kPacket;
       },
       {}},
      {"parse", [&] { return CallParseHandler(*parse, packet, false).records.size() == 1; }, {}},
  };
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
      const auto t0 = Clock::now();
      for (int i = 0; i < calls; ++i) {
        if (!c.call()) {
          std::fprintf(stderr, "%s: unexpected answer\n", c.name);
          return 1;
        }
      }
      c.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
    }
  }
  for (Case& c : cases) {
    if (c.us.empty()) continue;
    std::sort(c.us.begin(), c.us.end());
    std::printf("%-16s  us/call: best %6.3f  median %6.3f\n", c.name, c.us.front(),
                c.us[c.us.size() / 2]);
  }
}
