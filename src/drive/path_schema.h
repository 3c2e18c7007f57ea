// The path schema of a drive root: where drives, their snapshots, trash,
// staging and deferred-deletion entries live, and the subvolume or dataset
// names that belong to them.
//
// All joins clean the result lexically (see drive/path.h). Of an operation's
// optional argument only its presence and value matter; an empty text is a
// present argument and joins like one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vsk::drive {

// How paths below the drive root become subvolume or dataset names.
enum class SubvolumeNaming {
  // Btrfs: the subvolume name is the path itself.
  BtrfsPath,
  // ZFS: each element below the root becomes a dataset name element in
  // unpadded URL-safe Base64, since drive names may hold characters that
  // dataset names may not.
  ZfsBase64,
};

// Unpadded URL-safe Base64 (RFC 4648 section 5, no "=").
std::string EncodeDatasetElement(std::string_view element);

// Where a feature area (".snapshot", ".trashcan", ".temp", ".deleted") of
// the root keeps the entry for x. Only the last element of x and the name of
// its parent matter (one trailing "/" of x is ignored): a parent named
// "homes" puts the entry under <feature>/homes. x need not lie under root.
std::string FeaturePath(std::string_view root, std::string_view feature, std::string_view x);

class DefaultPathSchema {
 public:
  // home is root + "/homes".
  DefaultPathSchema(std::string root, std::string root_subvolume,
                    SubvolumeNaming naming = SubvolumeNaming::BtrfsPath);

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& root_subvolume() const { return root_subvolume_; }
  SubvolumeNaming naming() const { return naming_; }

  std::string Root() const { return root_; }
  std::string RootSubvolumeName() const { return root_subvolume_; }
  // home, or home/<user>.
  std::string PersonalDrive(const std::optional<std::string>& user) const;
  // root, or root/<name>.
  std::string SharedDrive(const std::optional<std::string>& name) const;
  // The area itself, or the feature path of x in it.
  std::string Snapshot(const std::optional<std::string>& x) const;
  std::string Trashcan(const std::optional<std::string>& x) const;
  std::string Temp(const std::optional<std::string>& x) const;
  std::string Deleted(const std::optional<std::string>& x) const;
  // Names in the root subvolume's namespace.
  std::string PersonalSubvolumeName(const std::optional<std::string>& user) const;
  std::string SharedSubvolumeName(const std::optional<std::string>& name) const;
  // p with a leading root text removed (a plain prefix test), named below
  // the root subvolume.
  std::string SubvolumeName(const std::string& p) const;

  // The nearest directory at or above p that exists and lies on a
  // filesystem of type fstype, never climbing past the drive root: maps a
  // not yet existing path, or a path inside a mount of another filesystem
  // (such as an ecryptfs mount over a drive's directory), onto the drive's
  // own filesystem.
  //
  // The limit is p's elements up to and including the first one named like
  // the root's last element (".talvo-drive"); without such an element p is
  // answered unchanged. The walk runs on p cleaned: a directory that exists
  // (following symbolic links) is found first, then the first one of its
  // ancestors whose statfs reports fstype; a statfs failure answers the
  // directory reached so far. Reaching the limit answers the limit, and so
  // does a p whose ".." elements lead out of the limit: nothing outside the
  // drive root is ever answered, and both walks end, since each step is
  // strictly shorter and stays below the limit.
  std::string FindEligibleParent(const std::string& p, std::int64_t fstype) const;

 private:
  std::string root_;
  std::string home_;
  std::string root_subvolume_;
  SubvolumeNaming naming_;
};

}  // namespace vsk::drive
