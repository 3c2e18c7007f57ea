// The btrfs tool layer: one function per `btrfs` sub-command the drive
// managers use, the parsing of `qgroup show`, and the quota arithmetic built
// on it.
//
// Processes: /bin/btrfs only, with an argument vector, never a shell. Caller
// operands are checked before anything runs (paths absolute, qgroup ids
// "<level>/<id>", quota limits "none" or digits with one unit letter) and
// placed after "--", except for `quota enable`, which refuses "--" (see
// EnableQuota). Files: statfs(2) and stat(2) of the given paths; nothing is
// written here except through btrfs.
//
// Errors: a command that exits non-zero (or is killed) fails with
// "<what>: <btrfs's output>", what being the path the operation names (see
// each function), with the exit status as code(). Rejected operands fail
// with "invalid path \"...\"", "invalid qgroup id \"...\"" or kInvalidLimit
// and run nothing.
//
// Stateless: the only shared data is the compiled level-0 pattern, read
// only. Serialising commands on one filesystem is the callers' business.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fs/options.h"

namespace vsk::btrfs {

inline constexpr char kBtrfs[] = "/bin/btrfs";
// statfs(2) f_type of btrfs.
inline constexpr int64_t kBtrfsMagic = 0x9123683e;
// The inode number of every subvolume's top directory.
inline constexpr uint64_t kSubvolumeInode = 256;

// The cause of SnapshotCoverageGet's error when the group qgroup is missing.
inline const Sentinel kCoverageReference{"coverage reference"};
// SetQuota's answer to a limit it will not hand to btrfs.
inline const Sentinel kInvalidLimit{"invalid parameter <limit>"};
// The cause of GetSubvolId's error for a path that is not a subvolume.
inline const Sentinel kNotSubvolume{"not a btrfs subvolume"};

// A failed assign or remove whose output holds this still succeeded.
inline constexpr std::string_view kInconsistentWarning = "quotas may be inconsistent, rescan needed";

// One row of `qgroup show`: id, referenced, exclusive, max-referenced
// ("none" or bytes), parent list, child list. Cells of columns that were not
// asked for are empty; parent and child cells hold "---", "-" or ids joined
// by ",".
using Row = std::array<std::string, 6>;
enum Cell : size_t { kId = 0, kReferenced, kExclusive, kMaxReferenced, kParent, kChild };

struct Quota {
  // -1 means no limit.
  int64_t limit = 0;
  int64_t usage = 0;
};

struct Coverage {
  int64_t shared = 0;
  int64_t exclusive = 0;
};

// "quota", "enable", path. Fails with path.
[[nodiscard]] Result<> EnableQuota(const std::string& path);
// "quota", "rescan", ["-w" with wait], "--", path. Fails with path.
[[nodiscard]] Result<> RescanQuota(const std::string& path,
                                   const std::vector<fs::Option>& options = {});
// "qgroup", "create", "--", id, path. Fails with "<path>,<id>".
[[nodiscard]] Result<> CreateQuota(const std::string& qgroup_id, const std::string& path);
// "qgroup", "destroy", "--", id, path. Fails with path.
[[nodiscard]] Result<> DestroyQuota(const std::string& qgroup_id, const std::string& path);
// "qgroup", "assign", "--no-rescan", "--", child, parent, path. Fails with
// path unless the output holds kInconsistentWarning.
[[nodiscard]] Result<> AssignQuota(const std::string& child, const std::string& parent,
                                   const std::string& path);
// "qgroup", "remove", ["--no-rescan" unless rescan], "--", child, parent,
// path. Fails as AssignQuota, except that a refused follow-up rescan
// ("Operation now in progress") counts as success once the qgroup list
// shows the relation gone.
[[nodiscard]] Result<> RemoveQuota(const std::string& child, const std::string& parent,
                                   const std::string& path,
                                   const std::vector<fs::Option>& options = {});

// The rows of `qgroup show` (see QgroupShowArgs) that the options select:
// group_id if set, else the rows of level_id (kAnyLevel: all). Output
// order; no row is no error. Fails with path.
[[nodiscard]] Result<std::vector<Row>> QgroupList(const std::string& path,
                                                  const std::vector<fs::Option>& options = {});

// Limit and usage of the first row QgroupList answers with max_ref added;
// {0, 0} when there is none. An unlimited qgroup answers -1, or the
// filesystem's total with fs_limit. With effective_view the limit is
// clamped to the filesystem's total and usage raised so that limit - usage
// never exceeds the filesystem's free space.
[[nodiscard]] Result<Quota> GetQuota(const std::string& path,
                                     const std::vector<fs::Option>& options = {});
// GetQuota restricted to the qgroups that impact path, lowest id first: the
// figures of the subvolume that holds path.
[[nodiscard]] Result<Quota> GetQuotaFast(const std::string& path,
                                         const std::vector<fs::Option>& options = {});
// "qgroup", "limit", "--", limit, [group_id], path. The limit must be
// "none" or digits with at most one unit letter (kmgtp, either case), else
// kInvalidLimit. Fails with path.
[[nodiscard]] Result<> SetQuota(const std::string& limit, const std::string& path,
                                const std::vector<fs::Option>& options = {});

// "subvolume", "snapshot", ["-r" with readonly], "--", source, destination.
// Fails with source.
[[nodiscard]] Result<> SnapshotTake(const std::string& source, const std::string& destination,
                                    const std::vector<fs::Option>& options = {});
// From the qgroups of root at every level: shared = referenced bytes of
// group_id minus the exclusive bytes of the members, exclusive = that sum.
// A missing (or empty) group fails with "<root>: coverage reference"
// (cause kCoverageReference).
[[nodiscard]] Result<Coverage> SnapshotCoverageGet(const std::vector<std::string>& member_ids,
                                                   const std::string& group_id,
                                                   const std::string& root);

// "subvolume", "create", "--", path. Fails with path.
[[nodiscard]] Result<> SubvolCreate(const std::string& path);
// "subvolume", "delete", "--commit-each", "--", path, then DestroyQuota of
// qgroup_id on the parent directory. Fails with path; a failed destroy is
// only written to standard error.
[[nodiscard]] Result<> SubvolDelete(const std::string& path, const std::string& qgroup_id);
// "property", "set", "-ts", "--", path, name, value. Fails with path.
[[nodiscard]] Result<> PropertySet(const std::string& path, const std::string& name,
                                   const std::string& value);
// The qgroup id ("0/<subvolume id>") of the subvolume whose top directory
// path is. Fails with "inspect rootid: ..."; for a path that is not on
// btrfs or not the top of a subvolume with cause kNotSubvolume.
[[nodiscard]] Result<std::string> GetSubvolId(const std::string& path);

// The arguments after /bin/btrfs of `qgroup show` for path.
std::vector<std::string> QgroupShowArgs(const std::string& path, const fs::Options& options);
// The rows of a `qgroup show --raw` output selected by the options; fails
// when a qgroup id appears twice (only a crafted path can make it so).
[[nodiscard]] Result<std::vector<Row>> ParseQgroupShow(std::string_view output,
                                                       const fs::Options& options);
// "0/" + the output of `inspect-internal rootid` without its last newline.
std::string QgroupIdFromRootid(std::string_view output);

}  // namespace vsk::btrfs
