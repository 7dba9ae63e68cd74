// The main of every benchmark program: the process's start-up first, as
// the program runs it (the allocator setting, the environment's settings,
// the function tables), then the benchmarks the command line selects.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "src/base/error.h"
#include "src/cmd/quorvane/startup/startup.h"

int main(int argc, char** argv) {
  if (const quorvane::base::Error err =
          quorvane::cmd::quorvane::startup::Init();
      !err.ok()) {
    std::fprintf(stderr, "start-up: %s\n", err.message().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
