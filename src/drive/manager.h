// The drive back-end interface and the parts every manager is built from.
//
// A Manager serves one drive root. BtrfsManager and ZfsManager derive from
// ManagerBase, which composes the three shared parts: the default answers
// of operations a manager does not provide ("operation not implemented"),
// the path schema, and the drive root's filesystem information. A manager
// overrides what it provides. Managers are shared by all request workers,
// so every operation must be safe to call concurrently.
//
// Operations that take options apply them in order to a fresh Options
// record (drive/options.h). Errors are vsk::Error chains; a wrapping's
// context is short and lower-case ("%v: %w").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "drive/options.h"
#include "drive/os_env.h"
#include "drive/path_schema.h"
#include "drive/statfs.h"

namespace talvo::drive::config::v1 {
class Prop;
}

namespace vsk::drive {

// The answer of every operation a manager does not provide.
inline const Sentinel kNotImplemented{"operation not implemented"};
// The cause of a refused concurrent coverage computation.
inline const Sentinel kResourceUnavailable{"resource temporarily unavailable"};

// A drive's quota in bytes. On btrfs an unlimited drive reports the
// filesystem size as its limit.
struct Quota {
  std::int64_t limit = 0;
  std::int64_t usage = 0;
};

// Snapshot space accounting of one drive, in bytes: what the snapshots share
// with the drive (protected) and what only they hold (unprotected).
struct Coverage {
  std::int64_t shared = 0;
  std::int64_t exclusive = 0;
  bool operator==(const Coverage&) const = default;
};

class Manager {
 public:
  virtual ~Manager() = default;

  // Moves a drive, snapshot or trash entry out of the way (into .deleted,
  // or to Options.path) for later deletion.
  [[nodiscard]] virtual Result<> BeginDeletion(const std::string& path,
                                               const std::vector<Option>& options) = 0;
  // Bind-mounts a directory of the drive root onto a mount point in it.
  [[nodiscard]] virtual Result<> BindMount(const std::string& source,
                                           const std::string& mount_point) = 0;
  // Really deletes the entry named id under .deleted.
  [[nodiscard]] virtual Result<> CommitDeletion(const std::string& id) = 0;
  [[nodiscard]] virtual Result<> Create(const std::string& path, const std::string& user,
                                        const std::string& group,
                                        const std::vector<Option>& options) = 0;
  // The deferred-deletion area, or the entry for a name.
  virtual std::string Deleted(const std::optional<std::string>& name) const = 0;
  // Deletes a subvolume, snapshot or dataset now.
  [[nodiscard]] virtual Result<> Destroy(const std::string& path) = 0;
  // Disposes of all snapshots of a drive now.
  [[nodiscard]] virtual Result<> DestroyRelevant(const std::string& path) = 0;
  // The passphrase reaches the mount helper on standard input only.
  [[nodiscard]] virtual Result<> EcryptfsMount(const std::string& passphrase,
                                               const std::string& encrypted_dir,
                                               const std::string& mount_point,
                                               const std::vector<Option>& options) = 0;
  [[nodiscard]] virtual Result<> EcryptfsUnmount(const std::string& mount_point) = 0;
  [[nodiscard]] virtual Result<> EncryptionLock(const std::string& path) = 0;
  [[nodiscard]] virtual Result<> EncryptionUnlock(const std::string& passphrase,
                                                  const std::string& path,
                                                  const std::vector<Option>& options) = 0;
  // Filesystem id and statfs type of the drive root; zero until known.
  virtual drive::Fsid Fsid() const = 0;
  virtual std::int64_t Fstype() const = 0;
  // Dataset properties named by field-mask paths.
  [[nodiscard]] virtual Result<talvo::drive::config::v1::Prop> GetProperties(
      const std::string& path, const std::vector<std::string>& fields) = 0;
  // The quota of the drive that holds path.
  [[nodiscard]] virtual Result<Quota> GetQuota(const std::string& path,
                                               const std::vector<Option>& options) = 0;
  // Size and use of the filesystem that holds path.
  [[nodiscard]] virtual Result<Usage> GetUsage(const std::string& path) = 0;
  virtual std::string PersonalDrive(const std::optional<std::string>& user) const = 0;
  virtual std::string PersonalSubvolumeName(const std::optional<std::string>& user) const = 0;
  [[nodiscard]] virtual Result<> Rename(const std::string& source, const std::string& target,
                                        const std::vector<Option>& options) = 0;
  virtual std::string Root() const = 0;
  virtual std::string RootSubvolumeName() const = 0;
  [[nodiscard]] virtual Result<> SetProperties(const std::string& path,
                                               const talvo::drive::config::v1::Prop& prop) = 0;
  // limit is "none" or a size such as "10G"; the back end checks it.
  [[nodiscard]] virtual Result<> SetQuota(const std::string& limit, const std::string& path,
                                          const std::vector<Option>& options) = 0;
  virtual std::string SharedDrive(const std::optional<std::string>& name) const = 0;
  virtual std::string SharedSubvolumeName(const std::optional<std::string>& name) const = 0;
  virtual std::string Snapshot(const std::optional<std::string>& path) const = 0;
  // One entry per Options.paths, in order.
  [[nodiscard]] virtual Result<std::vector<Coverage>> SnapshotCoverage(
      const std::vector<Option>& options) = 0;
  // Replaces the drive at restore_path by the snapshot.
  [[nodiscard]] virtual Result<> SnapshotRestore(const std::string& snapshot_path,
                                                 const std::string& restore_path,
                                                 const std::vector<Option>& options) = 0;
  [[nodiscard]] virtual Result<> SnapshotTake(const std::string& path, const std::string& name,
                                              const std::vector<Option>& options) = 0;
  virtual std::string SubvolumeName(const std::string& path) const = 0;
  virtual std::string Temp(const std::optional<std::string>& path) const = 0;
  virtual std::string Trashcan(const std::optional<std::string>& path) const = 0;
  // Repairs the fixed directories of the drive root.
  [[nodiscard]] virtual Result<> WorkspaceCheck(const std::string& user,
                                                const std::string& group) = 0;
  // Creates or upgrades the drive root; fills Fsid and Fstype.
  [[nodiscard]] virtual Result<> WorkspaceInit(const std::string& user,
                                               const std::string& group) = 0;
};

// The shared parts. Operations that are neither path schema nor filesystem
// information fail with kNotImplemented, except GetUsage, which answers the
// statfs figures of the path (errors "<path>: <strerror>").
class ManagerBase : public Manager {
 public:
  Result<> BeginDeletion(const std::string& path, const std::vector<Option>& options) override;
  Result<> BindMount(const std::string& source, const std::string& mount_point) override;
  Result<> CommitDeletion(const std::string& id) override;
  Result<> Create(const std::string& path, const std::string& user, const std::string& group,
                  const std::vector<Option>& options) override;
  std::string Deleted(const std::optional<std::string>& name) const override;
  Result<> Destroy(const std::string& path) override;
  Result<> DestroyRelevant(const std::string& path) override;
  Result<> EcryptfsMount(const std::string& passphrase, const std::string& encrypted_dir,
                         const std::string& mount_point,
                         const std::vector<Option>& options) override;
  Result<> EcryptfsUnmount(const std::string& mount_point) override;
  Result<> EncryptionLock(const std::string& path) override;
  Result<> EncryptionUnlock(const std::string& passphrase, const std::string& path,
                            const std::vector<Option>& options) override;
  drive::Fsid Fsid() const override;
  std::int64_t Fstype() const override;
  Result<talvo::drive::config::v1::Prop> GetProperties(
      const std::string& path, const std::vector<std::string>& fields) override;
  Result<Quota> GetQuota(const std::string& path, const std::vector<Option>& options) override;
  Result<Usage> GetUsage(const std::string& path) override;
  std::string PersonalDrive(const std::optional<std::string>& user) const override;
  std::string PersonalSubvolumeName(const std::optional<std::string>& user) const override;
  Result<> Rename(const std::string& source, const std::string& target,
                  const std::vector<Option>& options) override;
  std::string Root() const override;
  std::string RootSubvolumeName() const override;
  Result<> SetProperties(const std::string& path,
                         const talvo::drive::config::v1::Prop& prop) override;
  Result<> SetQuota(const std::string& limit, const std::string& path,
                    const std::vector<Option>& options) override;
  std::string SharedDrive(const std::optional<std::string>& name) const override;
  std::string SharedSubvolumeName(const std::optional<std::string>& name) const override;
  std::string Snapshot(const std::optional<std::string>& path) const override;
  Result<std::vector<Coverage>> SnapshotCoverage(const std::vector<Option>& options) override;
  Result<> SnapshotRestore(const std::string& snapshot_path, const std::string& restore_path,
                           const std::vector<Option>& options) override;
  Result<> SnapshotTake(const std::string& path, const std::string& name,
                        const std::vector<Option>& options) override;
  std::string SubvolumeName(const std::string& path) const override;
  std::string Temp(const std::optional<std::string>& path) const override;
  std::string Trashcan(const std::optional<std::string>& path) const override;
  Result<> WorkspaceCheck(const std::string& user, const std::string& group) override;
  Result<> WorkspaceInit(const std::string& user, const std::string& group) override;

  // See DefaultPathSchema::FindEligibleParent.
  std::string FindEligibleParent(const std::string& path, std::int64_t fstype) const {
    return schema_.FindEligibleParent(path, fstype);
  }
  const DefaultPathSchema& schema() const { return schema_; }
  DefaultFilesystemInfo& filesystem_info() { return fs_info_; }
  const DefaultFilesystemInfo& filesystem_info() const { return fs_info_; }
  OsEnv& env() const { return *env_; }

 protected:
  // root is the drive root's path; of the applied options, the root
  // subvolume name and the statfs record are used. The environment is the
  // process-wide one.
  ManagerBase(std::string root, const Options& options,
              SubvolumeNaming naming = SubvolumeNaming::BtrfsPath);

 private:
  DefaultPathSchema schema_;
  DefaultFilesystemInfo fs_info_;
  std::shared_ptr<OsEnv> env_;
};

// kNotImplemented as an error value, for managers that refuse an operation
// of their own accord.
inline Error NotImplemented() { return Error(kNotImplemented); }

}  // namespace vsk::drive
