// Optional settings of the filesystem tool layers (btrfs here, ZFS too).
//
// Every operation that takes options starts from an all-zero Options and
// applies the given functions in order, so a later option wins over an
// earlier one that sets the same field.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vsk::fs {

// A qgroup level that stands for every level.
inline constexpr int64_t kAnyLevel = 9527;

struct Options {
  // A qgroup id such as 0/257 or 1/100: the only row `qgroup show` answers,
  // and the qgroup that `qgroup limit` limits.
  std::string group_id;
  // The qgroup level whose rows are wanted; kAnyLevel for all.
  int64_t level_id = 0;
  bool readonly = false;
  // `qgroup show` syncs the filesystem first.
  bool fs_sync = false;
  // `qgroup show` lists only the qgroups that impact the given path.
  bool exclusive_path = false;
  // `qgroup show` adds the max-referenced (limit) column.
  bool max_ref = false;
  bool parent = false;
  bool child = false;
  // An unlimited qgroup reports the filesystem's total size as its limit.
  bool fs_limit = false;
  // Quota figures are clamped to the filesystem's free space.
  bool effective_view = false;
  // Wait for completion (quota rescan; dataset destruction on ZFS).
  bool wait = false;
  // `qgroup remove` may trigger a rescan.
  bool rescan = false;
  // For the ZFS layer.
  std::string mountpoint;
  bool recursive = false;
  std::map<std::string, std::string> properties;
  std::string encryption_password;
};
using Option = std::function<void(Options&)>;

Option WithGroupId(std::string id);
Option WithLevel(int64_t level);
Option WithReadonly();
Option WithWritesSynced();
Option WithExclusivePath();
Option WithMaxRef();
Option WithParent();
Option WithChild();
Option WithFsLimit();
Option WithEffectiveView();
Option WithWait();
Option WithRescan();
Option WithMountpoint(std::string path);
Option WithRecursive();
Option WithProperties(std::map<std::string, std::string> properties);
Option WithEncryptionPassword(std::string password);

// A fresh record with the options applied in order.
Options Apply(const std::vector<Option>& options);

}  // namespace vsk::fs
