// main() of a Google Benchmark program whose benchmarks work inside a fresh
// test sandbox, on a population (drives, users) that a fixture object sets
// up there once and the benchmarks reach through a pointer.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "tests/sandbox/sandbox.h"

namespace vsk::bench {

// Listing the benchmarks or asking for help needs no sandbox (and no root).
inline bool OnlyListing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg.starts_with("--benchmark_list_tests")) return true;
  }
  return false;
}

// Registered benchmarks must exist before this runs. Enters the sandbox
// (while the process has one thread), makes a Fixture, points current at
// it and calls its Setup(), runs the benchmarks, and ends the sandbox's
// other processes.
template <typename Fixture>
int SandboxedMain(int argc, char** argv, Fixture*& current) {
  const bool sandboxed = !OnlyListing(argc, argv);
  if (sandboxed) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "%s: runs as root, inside a disposable sandbox\n", argv[0]);
      return 1;
    }
    sandbox::Enter();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture fixture;
  current = &fixture;
  if (sandboxed) fixture.Setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  current = nullptr;
  if (sandboxed) sandbox::EndOthers();
  return 0;
}

}  // namespace vsk::bench
