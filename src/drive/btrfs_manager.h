// The drive manager for drive roots on btrfs.
//
// Every drive, the drive root and every snapshot is a subvolume; with quotas
// enabled each has the level-0 qgroup "0/<subvolume id>" that btrfs makes
// for it, and a drive's quota is the limit of that qgroup. No higher-level
// qgroup is kept: the one temporary group (kCoverageGroupId) is removed
// again by every workspace check.
//
// Processes: /bin/btrfs (through the btrfs tool layer), /bin/chown,
// /bin/chmod, /bin/mount; never a shell. User and group operands of chown
// are checked (validate::IsUserName or a numeric id) and follow "--".
// Files: the drive root and what lies below it; inode flags through
// FS_IOC_GETFLAGS/FS_IOC_SETFLAGS.
//
// Locks: deferred deletion (BeginDeletion) holds destroy_lock_ shared, the
// coverage computation of one drive holds it exclusively, because moving
// subvolumes while the coverage group is formed and rescanned would corrupt
// the figures. Only one SnapshotCoverage runs at a time; a second fails at
// once. Nothing else takes a lock: concurrent requests for one drive race at
// the filesystem, and creation and renames are protected by no-replace
// renames. The removal of deferred entries runs in a child process
// (/usr/sbin/vsk rm) in the "idle" cgroup.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "drive/manager.h"
#include "drive/options.h"

namespace vsk::drive {

// The temporary level-1 qgroup of the coverage computation.
inline constexpr char kCoverageGroupId[] = "1/9876543210";

class BtrfsManager : public ManagerBase {
 public:
  // Of the applied options, the root subvolume name and the statfs record
  // are used. Cannot fail; nothing is touched until an operation runs.
  BtrfsManager(std::string root, const Options& options);

  // Creates the drive root subvolume when missing (copy-on-write off, owned
  // by user:group), stores the root's statfs record (Fstype, Fsid), brings
  // the layout to the program's version with the layout migrations (an
  // existing root first to 2.12.11, upgrades only; then to 2.23.0; the
  // version lives in the root's trusted.talvo-drive.version), then answers
  // WorkspaceCheck.
  Result<> WorkspaceInit(const std::string& user, const std::string& group) override;
  // Enables quotas, makes the missing fixed directories (homes, .trashcan,
  // .trashcan/homes, .snapshot, .snapshot/homes, .deleted, .temp) with
  // user:group mode 0770, hands every entry of an existing .temp to
  // deferred deletion (made writable; failures are logged), and removes the
  // coverage qgroup (ignoring failures). The first failure of the first two
  // steps is the answer.
  Result<> WorkspaceCheck(const std::string& user, const std::string& group) override;
  // A drive at path, owned by user (group is not used): succeeds at once if
  // anything exists at path. Otherwise makes the drive's snapshot directory
  // if missing, builds the drive under .temp (subvolume, no-copy-on-write
  // flag set unless WithCopyOnWrite(On), .trashcan, .uploads, .data) and
  // renames it into place without replacing anything. On any failure after
  // the staging subvolume exists it is deleted before the error is
  // answered, so neither the drive nor the staging subvolume remains.
  Result<> Create(const std::string& path, const std::string& user, const std::string& group,
                  const std::vector<Option>& options) override;
  // The figures of the level-0 qgroup of the subvolume that holds path (an
  // unlimited drive reports the filesystem size as limit). Options:
  // OptimisticSearch, FsSync, EffectiveView.
  Result<Quota> GetQuota(const std::string& path, const std::vector<Option>& options) override;
  // limit is "none" or digits with an optional unit letter; anything else
  // fails with btrfs::kInvalidLimit and runs nothing. With OptimisticSearch
  // the path is first mapped by FindEligibleParent, and the subvolume whose
  // top directory is the nearest at or above it (within the drive root) is
  // limited by its qgroup id.
  Result<> SetQuota(const std::string& limit, const std::string& path,
                    const std::vector<Option>& options) override;
  // Renames source to target; never replaces anything at target, not even
  // an empty directory (EEXIST). With Relevant and a common parent the
  // drive's snapshot directory moves along; if that fails, the drive is
  // renamed back before the error is answered.
  Result<> Rename(const std::string& source, const std::string& target,
                  const std::vector<Option>& options) override;
  // Bind-mounts source on mount_point, both inside the drive root ("invalid
  // source dir: invalid drive path: <p>", "invalid mount point: ..."). A
  // mount point on ecryptfs succeeds without mounting.
  Result<> BindMount(const std::string& source, const std::string& mount_point) override;

  // A snapshot of the drive at path: read-only unless WritePerm, at
  // Snapshot(path)/name or exactly at CustomDestination. name must be one
  // path element (validate::PathElement) when it is used.
  Result<> SnapshotTake(const std::string& path, const std::string& name,
                        const std::vector<Option>& options) override;
  // Replaces the drive at restore_path by a writable copy of the snapshot,
  // staged under .temp with the drive's quota and swapped in by an atomic
  // exchange; read-only afterwards unless WritePerm. The staging path ends
  // up holding the old drive (or, on failure, the unused copy) and is
  // deleted at once, or deferred with DeferredDeletion.
  Result<> SnapshotRestore(const std::string& snapshot_path, const std::string& restore_path,
                           const std::vector<Option>& options) override;
  // Deletes the subvolume at path with its level-0 qgroup; anything that is
  // not a subvolume is left alone and answers success.
  Result<> Destroy(const std::string& path) override;
  // Destroys every snapshot of the drive, then removes its snapshot
  // directory. A drive without one succeeds.
  Result<> DestroyRelevant(const std::string& path) override;
  // With Relevant, first moves every snapshot of the drive into .deleted
  // (made writable) and removes the snapshot directory. Then renames path to
  // Options.path when set (the trash), else into .deleted under
  // CustomDeferredDeletionName or a fresh random id, made writable first
  // with WritePerm. Names and ids are single path elements; nothing is ever
  // replaced. When a move fails after snapshots were moved, the error lists
  // their ids under .deleted.
  Result<> BeginDeletion(const std::string& path, const std::vector<Option>& options) override;
  // Removes .deleted/<id> with `/usr/sbin/vsk rm [--sync-every N] <path>`
  // (N from VSK_RM_SYNC_EVERY) in the "idle" cgroup, then destroys the
  // entry's level-0 qgroup if it was a subvolume. id must be one path
  // element. Failure: "<path>: <the command's output>".
  Result<> CommitDeletion(const std::string& id) override;
  // Per Options.paths: the shared and exclusive bytes of each drive and its
  // snapshots, zero for a drive that could not be measured. Without paths:
  // one total over all drives (none when there are no drives). Needs
  // GroupId (the temporary level-1 qgroup). A second call while one runs
  // fails at once with ": resource temporarily unavailable"
  // (kResourceUnavailable, under the Path option's text).
  Result<std::vector<Coverage>> SnapshotCoverage(const std::vector<Option>& options) override;

 private:
  // The per-drive computation under the exclusive destroy lock.
  Result<Coverage> calculate_coverage(const Options& options, const std::vector<std::string>& ids);
  // The single-entry step of BeginDeletion; answers the entry's name under
  // .deleted.
  Result<std::string> begin_deletion(const std::string& path, const Options& options);

  std::shared_mutex destroy_lock_;
  std::atomic<std::uint32_t> coverage_running_{0};
};

// Applies the options and makes a BtrfsManager. Cannot fail.
std::shared_ptr<Manager> NewBtrfsManager(std::string root, const std::vector<Option>& options = {});

// Removes the higher-level qgroups that the options name, on the filesystem
// of path: GroupId (a level-0 id does nothing), else every group of Level
// (0 does nothing). Child groups of higher levels are removed first; level-0
// children are unlinked (with a rescan when Rescan is set). The walk never
// stops on a failure; every failure is collected and joined with "; ".
// A listing failure is the answer at once.
[[nodiscard]] Result<> DestroyGroup(const std::string& path, const std::vector<Option>& options);
// The same with options already applied, for callers that set Rescan.
[[nodiscard]] Result<> DestroyGroup(const std::string& path, const Options& options);

// Sets target's quota to source's: "none" when source has no limit, else the
// limit in bytes.
[[nodiscard]] Result<> InheritQuota(const std::string& source, const std::string& target);

}  // namespace vsk::drive
