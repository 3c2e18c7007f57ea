// Backup, restore and rollback of the appliance's accounts in /etc/passwd,
// /etc/shadow, /etc/group and /etc/gshadow, and the Samba view of the
// managed groups.
//
// Files: reads the four account files; Restore and Rollback replace them
// atomically (temporary file, fsync, rename; each keeps its mode and owner)
// and Restore first saves each as its "-" copy (/etc/passwd- ...), the same
// copies the shadow tools keep, so Rollback undoes the last change made by
// either. Restore and Rollback hold the accounts domain lock and, inside it,
// the shadow suite's lock; they must not be called by a thread that already
// holds the accounts lock except through the overloads taking it.
//
// The readers (CreateBackup, ListUserSambaGroups) take no lock: each file is
// replaced whole, so each read sees one version of it, and readers are
// called from handlers that may hold other domain locks, which must not be
// taken before the accounts lock.
#pragma once

#include <map>
#include <string>

#include "accounts/account_files.h"
#include "base/domain_lock.h"
#include "base/error.h"
#include "codec/proto.h"

namespace vsk::accounts {

// The managed users of the live files as a Config holding a LinuxConfig, in
// passwd order. Each user's shadow line goes whole into password.password.
// Errors: "backupUserList: <read error>" (passwd), "backupPasswdList: <read
// error>" (shadow or group).
[[nodiscard]] Result<pb::Config> CreateBackup();

// Rebuilds the account files from config's LinuxConfig: managed users and
// every backup user leave passwd and shadow and come back from the backup
// (home /home/<name>); managed groups are rebuilt from the users'
// permissions (985, 986, 987, 988, then 971 when there are rsync accounts),
// in group and gshadow alike. A config without users changes nothing.
//
// Nothing is written before the whole backup is validated and all new
// contents are computed. Errors: `invalid backup: user "<name>": <field and
// reason>` (cause kInvalidBackup; nothing changed), "reading <path>: ..."
// (nothing changed), "save <path>: ..." (the "-" copy failed; the account
// files are unchanged), "replace <path>: ..." (files before <path> in the
// order passwd, shadow, group, gshadow are rewritten; Rollback undoes
// them), or a lock error.
[[nodiscard]] Result<> Restore(const pb::Config& config);
// The same for a caller that already holds the accounts lock.
[[nodiscard]] Result<> Restore(const DomainLock& accounts, const pb::Config& config);

// Copies the "-" copies back over passwd, group, shadow and gshadow (the
// last only where both exist), each as an atomic replacement. Reports
// nothing: every failure is logged and the next file is still restored.
void Rollback();
void Rollback(const DomainLock& accounts);

// One member of the configuration backup: holds one Config.
class Backupper {
 public:
  virtual ~Backupper() = default;
  // Reads the live state into the held Config.
  [[nodiscard]] virtual Result<> Backup() = 0;
  virtual const pb::Config& Get() const = 0;
  virtual void Set(pb::Config config) = 0;
  // Applies the held Config to the live state.
  [[nodiscard]] virtual Result<> Restore() = 0;
  // Undoes the last Restore as far as it got.
  virtual void Rollback() = 0;
};

// The account files as a Backupper.
class LinuxBackup final : public Backupper {
 public:
  Result<> Backup() override;
  const pb::Config& Get() const override { return config_; }
  void Set(pb::Config config) override { config_ = std::move(config); }
  Result<> Restore() override;
  void Rollback() override;

 private:
  pb::Config config_;
};

// Each managed user (rsync accounts included) with its Samba-related group
// memberships; an rsync account reports no_samba and no_policy. Errors:
// "read users: ...", "read groups: ...".
[[nodiscard]] Result<std::map<std::string, UserSambaGroup>> ListUserSambaGroups();

}  // namespace vsk::accounts
