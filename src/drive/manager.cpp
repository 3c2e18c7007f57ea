/*
 * Implements ManagerBase's share of the Manager interface in three kinds of method. Every
 * operation a concrete back end must supply answers a failed Result carrying kNotImplemented.
 * GetUsage reads statfs figures for any path. The path, name, filesystem id and filesystem type
 * queries forward unchanged to the path schema and filesystem information that the constructor
 * builds. A derived manager overrides the stubs it provides and inherits the rest.
 */
#include "drive/manager.h"

#include <utility>

#include "talvo/drive/config/v1/prop.pb.h"

namespace vsk::drive {

namespace pb = talvo::drive::config::v1;

// Of the options only root_subvolume_name and statfs are read, and statfs is handed on still
// wrapped in its optional. The root string is moved into the schema, so it must not be read in a
// later initializer. The environment is always the process-wide SharedOsEnv instance.
ManagerBase::ManagerBase(std::string root, const Options& options, SubvolumeNaming naming)
    : schema_(std::move(root), options.root_subvolume_name, naming),
      fs_info_(options.statfs),
      env_(SharedOsEnv()) {}

// Every stub from here through WorkspaceInit ignores its arguments, has no side effect and returns
// fail(NotImplemented()). That is an Error holding the kNotImplemented sentinel, which lets a
// caller tell an unsupported operation from one that ran and failed.
Result<> ManagerBase::BeginDeletion(const std::string&, const std::vector<Option>&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::BindMount(const std::string&, const std::string&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::CommitDeletion(const std::string&) { return fail(NotImplemented()); }
Result<> ManagerBase::Create(const std::string&, const std::string&, const std::string&,
                             const std::vector<Option>&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::Destroy(const std::string&) { return fail(NotImplemented()); }
Result<> ManagerBase::DestroyRelevant(const std::string&) { return fail(NotImplemented()); }
Result<> ManagerBase::EcryptfsMount(const std::string&, const std::string&, const std::string&,
                                    const std::vector<Option>&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::EcryptfsUnmount(const std::string&) { return fail(NotImplemented()); }
Result<> ManagerBase::EncryptionLock(const std::string&) { return fail(NotImplemented()); }
Result<> ManagerBase::EncryptionUnlock(const std::string&, const std::string&,
                                       const std::vector<Option>&) {
  return fail(NotImplemented());
}
Result<pb::Prop> ManagerBase::GetProperties(const std::string&, const std::vector<std::string>&) {
  return fail(NotImplemented());
}
Result<Quota> ManagerBase::GetQuota(const std::string&, const std::vector<Option>&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::Rename(const std::string&, const std::string&, const std::vector<Option>&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::SetProperties(const std::string&, const pb::Prop&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::SetQuota(const std::string&, const std::string&,
                               const std::vector<Option>&) {
  return fail(NotImplemented());
}
Result<std::vector<Coverage>> ManagerBase::SnapshotCoverage(const std::vector<Option>&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::SnapshotRestore(const std::string&, const std::string&,
                                      const std::vector<Option>&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::SnapshotTake(const std::string&, const std::string&,
                                   const std::vector<Option>&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::WorkspaceCheck(const std::string&, const std::string&) {
  return fail(NotImplemented());
}
Result<> ManagerBase::WorkspaceInit(const std::string&, const std::string&) {
  return fail(NotImplemented());
}

// Not a stub, and it consults neither schema_ nor fs_info_. A path outside the drive root gets the
// figures of its own filesystem.
Result<Usage> ManagerBase::GetUsage(const std::string& path) { return fs::Statfs(path); }

// Both answer from the record kept in fs_info_, not from a fresh statfs of the root. The non-const
// filesystem_info() accessor is the handle through which those figures can be changed.
drive::Fsid ManagerBase::Fsid() const { return fs_info_.Fsid(); }
std::int64_t ManagerBase::Fstype() const { return fs_info_.Fstype(); }

// Deleted, Snapshot, Temp and Trashcan take an optional entry. Absent gives the area itself under
// the root; present gives the entry's place in that area as FeaturePath lays it out.
std::string ManagerBase::Deleted(const std::optional<std::string>& name) const {
  return schema_.Deleted(name);
}
// With no user or name, the personal and shared queries return the homes directory or the root
// itself.
std::string ManagerBase::PersonalDrive(const std::optional<std::string>& user) const {
  return schema_.PersonalDrive(user);
}
std::string ManagerBase::PersonalSubvolumeName(const std::optional<std::string>& user) const {
  return schema_.PersonalSubvolumeName(user);
}
std::string ManagerBase::Root() const { return schema_.Root(); }
std::string ManagerBase::RootSubvolumeName() const { return schema_.RootSubvolumeName(); }
std::string ManagerBase::SharedDrive(const std::optional<std::string>& name) const {
  return schema_.SharedDrive(name);
}
std::string ManagerBase::SharedSubvolumeName(const std::optional<std::string>& name) const {
  return schema_.SharedSubvolumeName(name);
}
std::string ManagerBase::Snapshot(const std::optional<std::string>& path) const {
  return schema_.Snapshot(path);
}
// Maps a filesystem path to the back end's subvolume path or dataset name, depending on the naming
// mode the schema was built with.
std::string ManagerBase::SubvolumeName(const std::string& path) const {
  return schema_.SubvolumeName(path);
}
std::string ManagerBase::Temp(const std::optional<std::string>& path) const {
  return schema_.Temp(path);
}
std::string ManagerBase::Trashcan(const std::optional<std::string>& path) const {
  return schema_.Trashcan(path);
}

}  // namespace vsk::drive
