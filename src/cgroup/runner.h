// Runs a program inside one of the appliance's predefined cgroups.
//
// The appliance keeps its slow background work (removing a deleted drive's
// tree) in low-priority cgroups that the service manager set up; the weights
// and I/O class of those cgroups are its business, not ours. Here a started
// child is only moved into the named cgroup by writing its pid to the
// cgroup's cgroup.procs. Nothing creates the cgroup directories or checks
// them in advance.
//
// The table of known cgroups is built from Predefined() on the first Run and
// lives for the process; it is read under a shared lock, so Run may be
// called from any thread.
//
// Files touched: <kRoot>/<slice path>/<group>/cgroup.procs (written).
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace vsk::cgroup {

// Where the unified (v2) hierarchy is mounted on the appliance.
inline constexpr char kRoot[] = "/sys/fs/cgroup";

// A cgroup callers may name: Slice is a systemd slice name (empty means
// "system.slice"), Group the cgroup below that slice.
struct CGroup {
  std::string name;
  std::string slice;
  std::string group;
};

// "idle" -> "/app-drive-idle.slice", "management".
std::span<const CGroup> Predefined();

// The cgroup path of a slice below the root, the way the service manager
// nests slices: every dash-separated prefix of the name is one level.
// "/app-drive-idle.slice" -> "app.slice/app-drive.slice/app-drive-idle.slice";
// "" -> "system.slice"; "-.slice" (the root slice) -> "". A leading "/" (the
// root) is allowed. Anything else is "invalid slice name: <slice>": no
// ".slice" suffix, an empty dash-separated part, a "/" inside.
[[nodiscard]] Result<std::string> SlicePath(std::string_view slice);

// The cgroup's directory below kRoot.
[[nodiscard]] Result<std::string> Directory(const CGroup& cgroup);

struct RunConfig {
  std::string cgroup_name;
  // A name the table lacks runs the program in the caller's own cgroup
  // instead of failing.
  bool use_fallback = false;
};
using RunOption = std::function<void(RunConfig&)>;

RunOption WithCGroup(std::string name);
RunOption WithFallbackToDefaultConstrain();

// Runs the program as process::Run does (argv, no shell, combined output),
// moving the started child into the named cgroup; the answer carries the
// output and the exit however the program ended.
//
// Errors: "cgroup <name> does not exist" (a name not in the table without
// WithFallbackToDefaultConstrain; nothing is started), "start command: <cause>"
// (process::Run failed). A child that cannot be moved is not an error: the
// failure is logged at warning level as "failed to add process to cgroup
// <name>: <cause>" and the program runs on where it is. The child runs for a
// moment in the caller's cgroup before it is moved.
[[nodiscard]] Result<process::Completed> Run(const std::string& path,
                                             const std::vector<std::string>& args,
                                             const std::vector<RunOption>& options = {});

}  // namespace vsk::cgroup
