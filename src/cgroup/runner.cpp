/*
 * Moves a started child into a named cgroup by writing its pid to that cgroup's cgroup.procs. A
 * process-wide Manager turns each Predefined() entry into a directory once, through SlicePath and
 * Directory, and answers name lookups from that map. Run folds its options into a RunConfig, looks
 * the name up, and hands process::Run a started-callback that does the move. An unknown name fails
 * before anything starts, unless fallback was asked for, in which case the program runs without a
 * move.
 */
#include "cgroup/runner.h"

#include <fcntl.h>

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/log.h"
#include "base/sys.h"

namespace vsk::cgroup {

namespace {

constexpr std::string_view kSliceSuffix = ".slice";

const CGroup kPredefined[] = {
    {.name = "idle", .slice = "/app-drive-idle.slice", .group = "management"},
};

// Name -> cgroup directory, for the whole process.
class Manager {
 public:
  static Manager& Get() {
    static Manager manager;
    return manager;
  }

  // call_once makes the first caller run Load while any concurrent callers wait, so no lookup sees
  // a half-built map. The directory is returned by value, so callers hold no reference into the
  // map.
  std::optional<std::string> Find(const std::string& name) {
    std::call_once(loaded_, [this] { Load(); });
    std::shared_lock lock(mu_);
    auto it = dirs_.find(name);
    if (it == dirs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void Load() {
    std::unique_lock lock(mu_);
    for (const auto& cgroup : Predefined()) {
      // If a name appears twice in the table, the first entry that loads wins and later ones are
      // passed over.
      if (dirs_.contains(cgroup.name)) continue;
      auto dir = Directory(cgroup);
      // An entry whose slice name is invalid is logged and left out of the map, so a later Find
      // for it gives nullopt, and Run then fails unless fallback is set.
      if (!dir) {
        log::Error("load cgroup {}: {}", cgroup.name, dir.error());
        continue;
      }
      dirs_.emplace(cgroup.name, std::move(*dir));
      log::Info("successfully loaded cgroup: {}", cgroup.name);
    }
  }

  std::once_flag loaded_;
  std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> dirs_;
};

// The pid goes in as decimal text, one write per pid. Opening with O_WRONLY and no O_CREAT means a
// missing cgroup directory shows up here as an open error.
Result<> AddProcess(const std::string& dir, pid_t pid) {
  const std::string procs = dir + "/cgroup.procs";
  UniqueFd fd = TRY(sys::open(procs, O_WRONLY));
  // The kernel takes one pid per write.
  TRY(sys::write_all(fd.get(), std::to_string(pid), procs));
  return {};
}

}  // namespace

std::span<const CGroup> Predefined() { return kPredefined; }

Result<std::string> SlicePath(const std::string_view given) {
  std::string_view slice = given;
  if (slice.starts_with('/')) slice.remove_prefix(1);
  if (slice.empty()) return std::string("system.slice");
  if (slice == "-.slice") return std::string();
  auto invalid = [&] { return fail("invalid slice name: {}", given); };
  if (!slice.ends_with(kSliceSuffix) || slice.find('/') != std::string_view::npos) return invalid();
  std::string_view stem = slice.substr(0, slice.size() - kSliceSuffix.size());
  std::string path;
  // Each pass appends the whole stem up to the current dash, not just the part after the previous
  // dash. For "app-drive-idle": end 3 gives "app.slice", end 9 adds "/app-drive.slice", and the
  // final pass, with end at the stem's size, adds "/app-drive-idle.slice".
  for (size_t pos = 0;;) {
    const size_t dash = stem.find('-', pos);
    const size_t end = dash == std::string_view::npos ? stem.size() : dash;
    if (end == pos) return invalid();  // "", "-a", "a--b", "a-"
    if (!path.empty()) path += '/';
    path.append(stem.substr(0, end)).append(kSliceSuffix);
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  return path;
}

Result<std::string> Directory(const CGroup& cgroup) {
  std::string dir = std::string(kRoot);
  std::string slice = TRY(SlicePath(cgroup.slice));
  // An empty slice path (the root slice "-.slice") puts the group straight under kRoot, e.g.
  // "/sys/fs/cgroup/management".
  if (!slice.empty()) dir += "/" + slice;
  if (!cgroup.group.empty()) dir += "/" + cgroup.group;
  return dir;
}

RunOption WithCGroup(std::string name) {
  return [name = std::move(name)](RunConfig& c) { c.cgroup_name = name; };
}

RunOption WithFallbackToDefaultConstrain() {
  return [](RunConfig& c) { c.use_fallback = true; };
}

Result<process::Completed> Run(const std::string& path, const std::vector<std::string>& args,
                               const std::vector<RunOption>& options) {
  RunConfig config;
  for (const auto& option : options) option(config);
  const std::optional<std::string> dir = Manager::Get().Find(config.cgroup_name);
  if (!dir && !config.use_fallback) return fail("cgroup {} does not exist", config.cgroup_name);

  std::vector<process::Option> run_options;
  if (dir) {
    // The callback captures dir and config by reference, so both must stay alive for as long as
    // process::Run can call it.
    run_options.push_back(process::WithStarted([&](pid_t pid) {
      if (auto added = AddProcess(*dir, pid); !added) {
        log::Warning("failed to add process to cgroup {}: {}", config.cgroup_name, added.error());
      }
    }));
  }
  return TRY_CTX(process::Run(path, args, run_options), "start command");
}

}  // namespace vsk::cgroup
