// Cost of script runtimes: creation time and resident memory of a runtime that has an isolate of
// its own, of one more runtime in an existing isolate, and of many runtimes in one shared isolate
// as the driver's pool holds them (before and after each handled its first Buffer). Every runtime
// runs a small handler program; libraries run only when a script first reads them.
//
//   bench_runtime [--runtimes=N] [--shared=M] [--v8-flags="..."]
//   (default 40 runtimes, 1000 in the shared isolate; flags to try out)

#include <v8.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/proc_status.h"
#include "internal/service/script/script_engine.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/script/script_vm.h"

namespace {

using Clock = std::chrono::steady_clock;
using tcd::bench::StatusMegabytes;

}  // namespace

int main(int argc, char** argv) {
  using namespace tcd;
  int runtimes = 40;
  int shared = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--shared=", 9) == 0) shared = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--runtimes=", 11) == 0) runtimes = std::atoi(argv[i] + 11);
    if (std::strncmp(argv[i], "--v8-flags=", 11) == 0) v8::V8::SetFlagsFromString(argv[i] + 11);
  }
  script::Program program;
  const char* own_program = std::getenv("BENCH_RUNTIME_PROGRAM");
  if (Error e = script::CompileProgram(
          "parseHandler",
          own_program ? own_program
                      : "function handler(client, buf) { var p = buf.toString().split(','); return "
                        "[{ id: 'd1', time: Date.now(), values: { t: parseFloat(p[0]), u: "
                        "parseFloat(p[1]) } }]; }",
          &program)) {
    std::fprintf(stderr, "compile: %s\n", e.Text().c_str());
    return 1;
  }
  // The engine and the snapshot are made once per process, before anything is measured.
  {
    std::unique_ptr<script::ScriptVM> warm;
    if (Error e = script::NewScriptVM(script::ScriptVMEnv{}, "t1", "warm", program, {}, &warm)) {
      std::fprintf(stderr, "runtime: %s\n", e.Text().c_str());
      return 1;
    }
  }

  std::vector<std::unique_ptr<script::ScriptVM>> kept;
  std::vector<std::shared_ptr<script::ScriptIsolate>> isolates;
  auto measure = [&](const char* what, bool own_isolate) {
    const double rss0 = StatusMegabytes("VmRSS:");
    const auto t0 = Clock::now();
    for (int i = 0; i < runtimes; ++i) {
      script::ScriptVMEnv env;
      if (!own_isolate) env.isolate = isolates[i];
      std::unique_ptr<script::ScriptVM> vm;
      if (Error e = script::NewScriptVM(env, "t1", what, program, {}, &vm)) {
        std::fprintf(stderr, "runtime: %s\n", e.Text().c_str());
        std::exit(1);
      }
      kept.push_back(std::move(vm));
    }
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runtimes;
    const double mb = (StatusMegabytes("VmRSS:") - rss0) / runtimes;
    std::printf("%-34s runtimes=%d  ms/runtime=%6.2f  rss/runtime=%5.2f MB\n", what, runtimes, ms,
                mb);
  };
  // Isolates of their own for the second measurement, made (and measured) first.
  {
    const double rss0 = StatusMegabytes("VmRSS:");
    for (int i = 0; i < runtimes; ++i) {
      std::shared_ptr<script::ScriptIsolate> isolate;
      if (Error e = script::ScriptIsolate::New(script::ScriptLimits{}, &isolate)) {
        std::fprintf(stderr, "isolate: %s\n", e.Text().c_str());
        return 1;
      }
      isolates.push_back(std::move(isolate));
    }
    std::printf("%-34s isolates=%d  rss/isolate=%5.2f MB\n", "empty isolate", runtimes,
                (StatusMegabytes("VmRSS:") - rss0) / runtimes);
  }
  // Where an isolate's memory is: V8's own account of the first one, space by space.
  {
    v8::Isolate* isolate = isolates[0]->isolate();
    v8::Locker locker(isolate);
    v8::HeapStatistics heap;
    isolate->GetHeapStatistics(&heap);
    std::printf("  heap of one isolate: physical %.2f MB, used %.2f MB, malloced %.2f MB\n",
                heap.total_physical_size() / 1048576.0, heap.used_heap_size() / 1048576.0,
                heap.malloced_memory() / 1048576.0);
    for (size_t i = 0; i < isolate->NumberOfHeapSpaces(); ++i) {
      v8::HeapSpaceStatistics space;
      isolate->GetHeapSpaceStatistics(&space, i);
      if (space.physical_space_size() == 0) continue;
      std::printf("    %-22s physical %.2f MB, used %.2f MB\n", space.space_name(),
                  space.physical_space_size() / 1048576.0, space.space_used_size() / 1048576.0);
    }
  }
  measure("runtime with its own isolate", true);
  measure("runtime in an existing isolate", false);
  kept.clear();
  isolates.clear();

  // Many runtimes in one isolate of the pool: the program is compiled once.
  std::shared_ptr<script::ScriptIsolate> one;
  if (Error e = script::ScriptIsolate::FromPool(&one)) {
    std::fprintf(stderr, "isolate: %s\n", e.Text().c_str());
    return 1;
  }
  {
    script::ScriptVMEnv env;
    env.isolate = one;
    std::unique_ptr<script::ScriptVM> warm;
    if (Error e = script::NewScriptVM(env, "t1", "warm", program, {}, &warm)) return 1;
  }
  const double rss0 = StatusMegabytes("VmRSS:");
  auto t0 = Clock::now();
  for (int i = 0; i < shared; ++i) {
    script::ScriptVMEnv env;
    env.isolate = one;
    std::unique_ptr<script::ScriptVM> vm;
    if (Error e = script::NewScriptVM(env, "t1", "shared", program, {}, &vm)) {
      std::fprintf(stderr, "runtime: %s\n", e.Text().c_str());
      return 1;
    }
    kept.push_back(std::move(vm));
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / shared;
  const double rss1 = StatusMegabytes("VmRSS:");
  std::printf("%-34s runtimes=%d  ms/runtime=%6.3f  rss/runtime=%6.1f KB\n",
              "runtime in a shared isolate", shared, ms, (rss1 - rss0) * 1024 / shared);
  t0 = Clock::now();
  const std::vector<entity::AnyValue> args = {
      entity::AnyValue(entity::AnyValue::Bytes{0x31, 0x2c, 0x32})};
  for (auto& vm : kept) {
    entity::AnyValue result;
    if (Error e = vm->CallWithClient(args, &result)) {
      std::fprintf(stderr, "call: %s\n", e.Text().c_str());
      return 1;
    }
  }
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / shared;
  std::printf("%-34s runtimes=%d  ms/runtime=%6.3f  rss/runtime=%6.1f KB\n",
              "  after a first call with bytes", shared, ms,
              (StatusMegabytes("VmRSS:") - rss0) * 1024 / shared);
  // Later calls, each runtime in turn, as connections that each get a record now and then.
  for (int round = 0; round < 3; ++round) {
    t0 = Clock::now();
    for (auto& vm : kept) {
      entity::AnyValue result;
      if (Error e = vm->CallWithClient(args, &result)) return 1;
    }
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / shared;
    std::printf("%-34s runtimes=%d  us/call=%8.1f\n", "  a later call, in turn", shared, ms * 1000);
  }
  return 0;
}
