// Latency of the btrfs drive manager's quota calls as the drives on one
// filesystem grow in number: 10, 100 and 1000 drives, each a subvolume with
// its level-0 qgroup, under one drive root on a real btrfs volume of a
// disposable sandbox (tests/sandbox). bench/quota_bench.sh runs it and
// prints the summary table.
//
// The population only grows, so the benchmarks are registered by drive
// count, smallest first, and each one first adds the drives its count lacks
// (outside the timed loop). What one call runs, read from the code path:
//
//   GetQuota(drive)  one /bin/btrfs: qgroup show --raw -r -F
//                    --sort=+qgroupid -- <drive>; statfs(2) when unlimited.
//   SetQuota(drive)  one /bin/btrfs: qgroup limit -- <limit> <drive>.
//
// Beside the two calls it measures what they are made of, so a growth can
// be placed: the cost of starting /bin/btrfs at all (--version), a listing
// of every level-0 qgroup (what the whole-filesystem operations run), and
// the parser alone on that listing's output.
//
// Run it as root: it enters the sandbox (private mounts, loop devices)
// before anything else, and everything it made vanishes with the process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "btrfs/btrfs.h"
#include "drive/btrfs_manager.h"
#include "drive/layout.h"
#include "fs/options.h"
#include "bench/sandboxed_main.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/volumes.h"

namespace {

using vsk::drive::Manager;

constexpr char kService[] = "talvo-drive";
// Room for 1000 empty drives with their metadata many times over; the image
// is sparse, so only what btrfs writes takes memory.
constexpr size_t kVolumeMib = 4096;

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "quota_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  vsk::sandbox::EndOthers();
  std::_Exit(1);
}

void Run(const std::string& program, const std::vector<std::string>& args) {
  auto out = vsk::process::RunChecked(program, args);
  if (!out) Die(fmt::format("{}", out.error()));
}

// The drive root and its drives. Only ever grows.
struct Population {
  std::optional<vsk::sandbox::Volumes> volumes;
  std::string root;
  std::shared_ptr<Manager> manager;
  int drives = 0;
  // Seconds spent creating the drives that a count added, by count.
  std::map<int, double> create_seconds;

  std::string Drive(int i) const { return fmt::format("{}/share{:04}", root, i); }

  void Setup() {
    volumes.emplace(1, kVolumeMib);
    root = volumes->path(1) + std::string(vsk::drive::kVolumeRootSuffix);
    Run("/usr/sbin/groupadd", {"-g", "988", kService});
    Run("/usr/sbin/useradd", {"-M", "-N", "-u", "988", "-g", kService, kService});
    manager = vsk::drive::NewBtrfsManager(root, {vsk::drive::WithRootSubvolume(root)});
    auto init = manager->WorkspaceInit(kService, kService);
    if (!init) Die(fmt::format("workspace init: {}", init.error()));
  }

  // Creates drives until there are n, through the manager as a request
  // would, and records how long it took.
  void GrowTo(int n) {
    if (drives >= n) return;
    const auto start = std::chrono::steady_clock::now();
    for (; drives < n; ++drives) {
      auto made = manager->Create(Drive(drives), kService, kService, {});
      if (!made) Die(fmt::format("create {}: {}", Drive(drives), made.error()));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    create_seconds[n] = std::chrono::duration<double>(took).count();
  }
};

Population* population = nullptr;

// The drive whose quota is read and set: the first one made, so that every
// count measures the same drive.
std::string Target() { return population->Drive(0); }

void Grow(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  population->GrowTo(n);
  state.counters["drives"] = n;
  if (auto it = population->create_seconds.find(n); it != population->create_seconds.end())
    state.counters["create_s"] = it->second;
}

void BM_GetQuota(benchmark::State& state) {
  Grow(state);
  const std::string target = Target();
  for (auto _ : state) {
    auto quota = population->manager->GetQuota(target, {});
    if (!quota) {
      state.SkipWithError(fmt::format("{}", quota.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(*quota);
  }
}

void BM_SetQuota(benchmark::State& state) {
  Grow(state);
  const std::string target = Target();
  // A real change every call: btrfs might skip writing an unchanged limit.
  const std::string limits[] = {"10G", "20G"};
  size_t i = 0;
  for (auto _ : state) {
    auto set = population->manager->SetQuota(limits[i++ & 1], target, {});
    if (!set) {
      state.SkipWithError(fmt::format("{}", set.error()).c_str());
      break;
    }
  }
}

// Starting /bin/btrfs and reading its output, with no filesystem work: the
// floor under every call above.
void BM_BtrfsStart(benchmark::State& state) {
  for (auto _ : state) {
    auto out = vsk::process::RunChecked(vsk::btrfs::kBtrfs, {"--version"});
    if (!out) {
      state.SkipWithError(fmt::format("{}", out.error()).c_str());
      break;
    }
  }
}

// Every level-0 qgroup of the filesystem, listed and parsed: the cost a
// quota read would have if it listed everything.
void BM_ListAll(benchmark::State& state) {
  Grow(state);
  size_t rows = 0;
  for (auto _ : state) {
    auto listed = vsk::btrfs::QgroupList(population->root,
                                         {vsk::fs::WithLevel(0), vsk::fs::WithMaxRef()});
    if (!listed) {
      state.SkipWithError(fmt::format("{}", listed.error()).c_str());
      break;
    }
    rows = listed->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The raw output of `qgroup show` for path with the options, as the tool
// layer would ask for it.
std::string ShowOutput(const std::string& path, const std::vector<vsk::fs::Option>& options) {
  auto args = vsk::btrfs::QgroupShowArgs(path, vsk::fs::Apply(options));
  auto out =
      vsk::process::RunChecked(vsk::btrfs::kBtrfs, args, {vsk::process::WithSeparateStderr()});
  if (!out) Die(fmt::format("qgroup show: {}", out.error()));
  return *out;
}

// The ioctl(2) calls one run of /bin/btrfs with args makes, counted by
// strace -c when it is installed (else 0): the filesystem work behind a
// call's wall time, free of the machine's load.
double IoctlCalls(const std::vector<std::string>& args) {
  constexpr char kStrace[] = "/usr/bin/strace";
  if (::access(kStrace, X_OK) != 0) return 0;
  std::vector<std::string> traced = {"-c", "-e", "trace=ioctl", "-o", "/dev/stderr", "--",
                                     vsk::btrfs::kBtrfs};
  traced.insert(traced.end(), args.begin(), args.end());
  auto done = vsk::process::Run(kStrace, traced, {vsk::process::WithSeparateStderr()});
  if (!done || !done->success()) return 0;
  // "% time  seconds  usecs/call  calls  [errors]  syscall": the row ends
  // with the name, calls is its fourth cell.
  const std::string& table = done->error_output;
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(at, end - at);
    at = end + 1;
    if (!line.ends_with(" ioctl")) continue;
    std::vector<std::string> cells;
    for (size_t i = 0; i < line.size();) {
      const size_t b = line.find_first_not_of(' ', i);
      if (b == std::string::npos) break;
      const size_t e = line.find(' ', b);
      cells.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      i = e == std::string::npos ? line.size() : e;
    }
    if (cells.size() >= 5) return std::stod(cells[3]);
  }
  return 0;
}

// The parser alone on the full listing, the size of what a quota read
// parses, and the ioctls of one quota read's and one limit change's btrfs
// run (outside the timing), to tell btrfs's share of a growth from ours.
void BM_ParseAll(benchmark::State& state) {
  Grow(state);
  const auto options = vsk::fs::Apply({vsk::fs::WithLevel(0), vsk::fs::WithMaxRef()});
  const std::string all =
      ShowOutput(population->root, {vsk::fs::WithLevel(0), vsk::fs::WithMaxRef()});
  const std::string one = ShowOutput(
      Target(), {vsk::fs::WithMaxRef(), vsk::fs::WithFsLimit(), vsk::fs::WithExclusivePath()});
  size_t rows = 0;
  for (auto _ : state) {
    auto parsed = vsk::btrfs::ParseQgroupShow(all, options);
    if (!parsed) {
      state.SkipWithError(fmt::format("{}", parsed.error()).c_str());
      break;
    }
    rows = parsed->size();
    benchmark::DoNotOptimize(parsed->data());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["all_bytes"] = static_cast<double>(all.size());
  state.counters["get_bytes"] = static_cast<double>(one.size());
  const auto get_args = vsk::btrfs::QgroupShowArgs(
      Target(), vsk::fs::Apply({vsk::fs::WithMaxRef(), vsk::fs::WithFsLimit(),
                                vsk::fs::WithExclusivePath()}));
  state.counters["get_ioctls"] = IoctlCalls(get_args);
  state.counters["set_ioctls"] = IoctlCalls({"qgroup", "limit", "--", "30G", Target()});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

// Process-bound calls: wall time is the measure (the children's CPU time is
// not the parent's). A second of calls per count is plenty against a
// millisecond-scale process start.
void Register() {
  benchmark::RegisterBenchmark("BtrfsStart", BM_BtrfsStart)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(1.0);
  for (int n : {10, 100, 1000}) {
    benchmark::RegisterBenchmark("GetQuota", BM_GetQuota)
        ->Arg(n)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("SetQuota", BM_SetQuota)
        ->Arg(n)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("ListAll", BM_ListAll)
        ->Arg(n)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("ParseAll", BM_ParseAll)
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  return vsk::bench::SandboxedMain(argc, argv, population);
}
