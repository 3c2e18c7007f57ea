// Optional settings of drive operations.
//
// An operation that takes options starts from an all-zero Options record and
// applies the given functions in order, so a later option wins over an
// earlier one that sets the same field.
#pragma once

#include <sys/types.h>

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drive/statfs.h"

namespace talvo::drive::config::v1 {
enum EcryptfsMountType : int;
}

namespace vsk::drive {

struct Options {
  // Qgroup id of the temporary coverage group; qgroup removal by id.
  std::string group_id;
  // BeginDeletion: move the entry here instead of into .deleted. Layout
  // migrations: the drive root.
  std::string path;
  // SnapshotCoverage: the drives to measure.
  std::vector<std::string> paths;
  // Qgroup removal by level.
  std::int64_t level = 0;
  // Qgroup removal may start a rescan. Set by the coverage computation
  // itself, so it has no option function.
  bool rescan = false;
  // GetQuota, SetQuota: first climb to the nearest directory on the drive's
  // own filesystem (FindEligibleParent).
  bool optimistic_search = false;
  // GetQuota: sync the filesystem before reading qgroups.
  bool fs_sync = false;
  // Create: keep copy-on-write (and with it data checksums) on the new drive.
  bool copy_on_write = false;
  // Rename, BeginDeletion: also act on the drive's snapshots.
  bool relevant = false;
  // Btrfs: writable snapshots, a writable restored drive, and entries made
  // writable before deferred deletion.
  bool write_perm = false;
  // SnapshotRestore: defer deletion of the replaced drive.
  bool deferred_deletion = false;
  // BeginDeletion: the name under .deleted instead of a random one.
  std::string custom_deferred_deletion_name;
  // SnapshotTake: the snapshot path instead of the default one.
  std::string custom_destination;
  // Kept for the record's shape; no operation sets or reads them.
  std::string mount_source;
  std::string mount_target;
  // Encryption: how an ecryptfs tree is mounted (0 is unspecified).
  talvo::drive::config::v1::EcryptfsMountType mount_type{};
  // Layout migrations: owner of what they create.
  std::string user;
  std::string group;
  // Manager construction: the drive root's statfs record.
  std::optional<drive::Statfs> statfs;
  // Manager construction: subvolume path or dataset name of the drive root.
  std::string root_subvolume_name;
  // ZFS creation: a protocol Prop or a table of ZFS properties.
  std::any properties;
  // ZFS workspace check.
  std::uint32_t mode = 0;
  // ZFS creation of an encrypted drive.
  std::string encryption_password;
  // GetQuota: clamp the figures to the free space of the filesystem.
  bool effective_view = false;
};

using Option = std::function<void(Options&)>;

// A fresh record with the options applied in order.
Options ApplyOptions(const std::vector<Option>& options);

enum class CopyOnWrite { Off, On };

Option WithGroupId(std::string id);
Option WithPath(std::string path);
Option WithPaths(std::vector<std::string> paths);
Option WithLevel(std::int64_t level);
// The name is spelt so on purpose: it is the name callers know it by.
Option WithOptimisicSearch();
Option WithWritesSynced();
Option WithCopyOnWrite(CopyOnWrite cow);
Option WithRelevant();
Option WithWritePerm();
Option WithDeferredDeletion();
Option WithCustomDeferredDeletionName(std::string name);
Option WithCustomDestination(std::string path);
Option WithMountType(talvo::drive::config::v1::EcryptfsMountType type);
Option WithUser(std::string user);
Option WithGroup(std::string group);
Option WithStatfs(drive::Statfs st);
Option WithRootSubvolume(std::string name);
Option WithProperties(std::any properties);
Option WithMode(std::uint32_t mode);
Option WithEncryptionPassword(std::string password);
Option WithEffectiveView();

}  // namespace vsk::drive
