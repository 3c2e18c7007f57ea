// BtrfsManager: snapshots, trash, deferred deletion and coverage.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/validate.h"
#include "btrfs/btrfs.h"
#include "cgroup/runner.h"
#include "drive/btrfs_manager.h"
#include "drive/dir_util.h"
#include "drive/layout.h"
#include "drive/path.h"
#include "fs/options.h"
#include "remove/recursive_remove.h"

namespace vsk::drive {

namespace {

// The program that removes deferred entries, and the cgroup it runs in.
constexpr char kRemover[] = "/usr/sbin/vsk";
constexpr char kIdleCgroup[] = "idle";
// Overrides the removal's sync interval when set and not empty.
constexpr char kSyncEveryEnv[] = "VSK_RM_SYNC_EVERY";

// Drives (or snapshots) found in one directory: parallel lists of paths and
// level-0 qgroup ids.
struct Subvolumes {
  std::vector<std::string> paths;
  std::vector<std::string> ids;
};

// The subvolumes directly in dir, in byte order of their names: directories
// (symbolic links not followed) whose names start with no "." and are not
// "homes". Entries that are not subvolumes are skipped; failing to list dir
// is the answer ("open <dir>: ...", with the errno as code).
Result<Subvolumes> find_all_subvols(const std::string& dir) {
  const auto names = TRY(list_names(dir));
  Subvolumes found;
  for (const auto& name : names) {
    if (name.starts_with('.') || name == kHomes) continue;
    const std::string p = path::Join(dir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto id = btrfs::GetSubvolId(p);
    if (!id) continue;
    found.paths.push_back(p);
    found.ids.push_back(std::move(*id));
  }
  return found;
}

// As find_all_subvols, with a missing directory listing nothing.
Result<Subvolumes> find_all_subvols_if_any(const std::string& dir) {
  auto found = find_all_subvols(dir);
  if (!found && HasCode(found.error(), ENOENT)) return Subvolumes{};
  return found;
}

// The top directory of a subvolume (inode 256), as lstat sees it; only
// called for paths inside the btrfs drive root.
bool is_subvolume_top(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == btrfs::kSubvolumeInode;
}

// Removes a directory tree that holds no subvolumes any more; a missing one
// is no error. The removal never crosses into another mount.
Result<> remove_tree(const std::string& dir) { return remove::RecursiveRemoveWithSync(dir, 0); }

// Runs fn when it goes out of scope.
template <typename Fn>
class Finally {
 public:
  explicit Finally(Fn fn) : fn_(std::move(fn)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { fn_(); }

 private:
  Fn fn_;
};

}  // namespace

Result<> BtrfsManager::SnapshotTake(const std::string& path, const std::string& name,
                                    const std::vector<Option>& options) {
  const Options o = ApplyOptions(options);
  std::string destination = o.custom_destination;
  if (destination.empty()) {
    TRY(validate::PathElement(name));
    destination = path::Join(Snapshot(path), name);
  }
  std::vector<fs::Option> tool;
  if (!o.write_perm) tool.push_back(fs::WithReadonly());
  return btrfs::SnapshotTake(path, destination, tool);
}

Result<> BtrfsManager::SnapshotRestore(const std::string& snapshot_path,
                                       const std::string& restore_path,
                                       const std::vector<Option>& options) {
  const Options o = ApplyOptions(options);
  const std::string staging = random_path_for(Temp(std::nullopt));
  TRY(btrfs::SnapshotTake(snapshot_path, staging));

  // Whatever happens from here, the staging path is disposed of: before the
  // exchange it holds the unused copy, after it the replaced drive.
  Finally dispose([&] {
    auto gone = o.deferred_deletion ? BeginDeletion(staging, {}) : Destroy(staging);
    if (!gone) log::Warning("dispose of {}: {}", staging, gone.error());
  });
  TRY(InheritQuota(restore_path, staging));
  // The old drive must be writable to be removed later.
  TRY(btrfs::PropertySet(restore_path, "ro", "false"));
  TRY(rename_exchange(staging, restore_path));
  if (o.write_perm) return {};
  return btrfs::PropertySet(restore_path, "ro", "true");
}

Result<> BtrfsManager::Destroy(const std::string& path) {
  auto id = btrfs::GetSubvolId(path);
  if (!id) return {};
  return btrfs::SubvolDelete(path, *id);
}

Result<> BtrfsManager::DestroyRelevant(const std::string& path) {
  const std::string snapshots = Snapshot(path);
  const auto found = TRY(find_all_subvols_if_any(snapshots));
  for (const auto& snapshot : found.paths) TRY(Destroy(snapshot));
  return remove_tree(snapshots);
}

Result<> BtrfsManager::BeginDeletion(const std::string& path, const std::vector<Option>& options) {
  Options o = ApplyOptions(options);
  std::shared_lock lock(destroy_lock_);

  // Ids under .deleted of what this call moved there, so that a failure
  // further on says where they went.
  std::vector<std::string> moved;
  auto with_moved = [&](Error err) {
    if (moved.empty()) return fail(std::move(err));
    return fail(std::move(err).wrap(fmt::format("snapshots already moved to {}: {}",
                                                Deleted(std::nullopt), fmt::join(moved, ", "))));
  };

  if (o.relevant) {
    o.write_perm = true;
    const std::string snapshots = Snapshot(path);
    auto found = find_all_subvols_if_any(snapshots);
    if (!found) return fail(std::move(found).error());
    for (const auto& snapshot : found->paths) {
      auto id = begin_deletion(snapshot, o);
      if (!id) return with_moved(std::move(id).error());
      moved.push_back(std::move(*id));
    }
    if (auto removed = remove_tree(snapshots); !removed) return with_moved(std::move(removed).error());
  }

  if (!o.path.empty()) {
    if (auto renamed = rename_noreplace(path, o.path); !renamed)
      return with_moved(std::move(renamed).error());
    return {};
  }
  if (auto id = begin_deletion(path, o); !id) return with_moved(std::move(id).error());
  return {};
}

Result<std::string> BtrfsManager::begin_deletion(const std::string& path, const Options& o) {
  // A plain directory (a leftover under .temp, say) has no read-only flag
  // to clear; btrfs refuses the property there.
  if (o.write_perm && is_subvolume_top(path)) {
    auto rw = btrfs::PropertySet(path, "ro", "false");
    if (!rw) return fail(Error("set subvol rw: " + rw.error().text(), rw.error().code()));
  }
  if (!o.custom_deferred_deletion_name.empty()) {
    TRY(validate::PathElement(o.custom_deferred_deletion_name));
    TRY(rename_noreplace(path, Deleted(o.custom_deferred_deletion_name)));
    return o.custom_deferred_deletion_name;
  }
  const std::string dir = Deleted(std::nullopt);
  while (true) {
    const std::string target = random_path_for(dir);
    auto renamed = rename_noreplace(path, target);
    if (renamed) return path::Base(target);
    if (!HasCode(renamed.error(), EEXIST) && !HasCode(renamed.error(), ENOTEMPTY))
      return fail(std::move(renamed).error());
  }
}

Result<> BtrfsManager::CommitDeletion(const std::string& id) {
  TRY_CTX(validate::PathElement(id), "commit deletion");
  const std::string entry = Deleted(id);
  const auto qgroup = btrfs::GetSubvolId(entry);

  std::vector<std::string> args = {"rm"};
  if (std::string every = env().GetEnv(kSyncEveryEnv); !every.empty()) {
    args.push_back("--sync-every");
    args.push_back(std::move(every));
  }
  args.push_back(entry);
  auto run = cgroup::Run(kRemover, args,
                         {cgroup::WithCGroup(kIdleCgroup), cgroup::WithFallbackToDefaultConstrain()});
  if (!run) return fail(std::move(run).error().wrap(entry));
  if (!run->success()) {
    std::string output = run->output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    if (output.empty()) output = run->status();
    return fail(Error(entry + ": " + output, run->exited() ? run->exit_code : 0));
  }
  // Best effort: the kernel drops a removed subvolume's level-0 qgroup
  // itself once its cleaner has freed the subvolume, and refuses this
  // destroy ("Device or resource busy") until then.
  if (qgroup) (void)btrfs::DestroyQuota(*qgroup, Root());
  return {};
}

Result<std::vector<Coverage>> BtrfsManager::SnapshotCoverage(const std::vector<Option>& options) {
  const Options o = ApplyOptions(options);
  std::uint32_t idle = 0;
  if (!coverage_running_.compare_exchange_strong(idle, 1))
    return fail(Error(kResourceUnavailable).wrap(o.path));
  Finally release([&] { coverage_running_.store(0); });

  // The snapshots of the drive, then the drive itself.
  auto relevant_ids = [&](const std::string& id,
                          const std::string& path) -> Result<std::vector<std::string>> {
    auto found = TRY(find_all_subvols(Snapshot(path)));
    found.ids.push_back(id);
    return std::move(found.ids);
  };
  auto measure = [&](const std::vector<std::string>& ids) {
    std::unique_lock lock(destroy_lock_);
    return calculate_coverage(o, ids);
  };

  if (!o.paths.empty()) {
    std::vector<Coverage> each(o.paths.size());
    for (size_t i = 0; i < o.paths.size(); ++i) {
      auto id = btrfs::GetSubvolId(o.paths[i]);
      if (!id) continue;
      auto ids = relevant_ids(*id, o.paths[i]);
      if (!ids) continue;
      if (auto c = measure(*ids)) each[i] = *c;
    }
    return each;
  }

  auto drives = TRY(find_all_subvols(Root()));
  const auto personal = TRY(find_all_subvols(schema().home()));
  drives.paths.insert(drives.paths.end(), personal.paths.begin(), personal.paths.end());
  drives.ids.insert(drives.ids.end(), personal.ids.begin(), personal.ids.end());
  if (drives.paths.empty()) return std::vector<Coverage>{};
  Coverage total;
  for (size_t i = 0; i < drives.paths.size(); ++i) {
    auto ids = relevant_ids(drives.ids[i], drives.paths[i]);
    if (!ids) continue;
    auto c = measure(*ids);
    if (!c) continue;
    total.shared += c->shared;
    total.exclusive += c->exclusive;
  }
  return std::vector<Coverage>{total};
}

Result<Coverage> BtrfsManager::calculate_coverage(const Options& options,
                                                  const std::vector<std::string>& ids) {
  Options o = options;
  o.rescan = true;
  const std::string root = Root();
  Finally cleanup([&] {
    auto removed = DestroyGroup(root, o);
    if (!removed) log::Warning("remove coverage group {}: {}", o.group_id, removed.error());
  });
  if (o.group_id.empty()) return fail("coverage missing group ID");

  TRY(btrfs::CreateQuota(o.group_id, root));
  for (const auto& id : ids) {
    auto assigned = btrfs::AssignQuota(id, o.group_id, root);
    if (!assigned && assigned.error().text().find("Invalid argument") == std::string::npos)
      return fail(std::move(assigned).error());
  }
  TRY(btrfs::RescanQuota(root, {fs::WithWait()}));
  const auto c = TRY(btrfs::SnapshotCoverageGet(ids, o.group_id, root));
  return Coverage{c.shared, c.exclusive};
}

}  // namespace vsk::drive
