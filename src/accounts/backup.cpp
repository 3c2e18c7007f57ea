#include "accounts/backup.h"

#include <utility>

#include "base/log.h"

namespace vsk::accounts {

Result<pb::Config> CreateBackup() { return CreateBackupFrom(AccountFiles{}); }

Result<> Restore(const pb::Config& config) {
  // Nothing to do needs no lock (and must not create /run/vsk for nothing).
  if (!config.has_linux_config() || config.linux_config().linux_user().empty()) return {};
  auto accounts = TRY(DomainLock::Acquire(Domain::Accounts));
  return Restore(accounts, config);
}

Result<> Restore(const DomainLock& accounts, const pb::Config& config) {
  if (!config.has_linux_config() || config.linux_config().linux_user().empty()) return {};
  // Rejected before any lock is waited for.
  TRY(ValidateBackup(config.linux_config()));
  auto shadow = TRY(ShadowLock::Acquire(accounts));
  return RestoreFiles(AccountFiles{}, config);
}

void Rollback() {
  auto accounts = DomainLock::Acquire(Domain::Accounts);
  if (!accounts) {
    // Copying without the lock could interleave with another writer and
    // leave a worse mix than the one we were asked to undo.
    log::Error("rollback account files: {}; files left as they are", accounts.error());
    return;
  }
  Rollback(*accounts);
}

void Rollback(const DomainLock& accounts) {
  auto shadow = ShadowLock::Acquire(accounts);
  if (!shadow) {
    log::Error("rollback account files: {}; files left as they are", shadow.error());
    return;
  }
  RollbackFiles(AccountFiles{});
}

Result<> LinuxBackup::Backup() {
  config_ = TRY(CreateBackup());
  return {};
}

Result<> LinuxBackup::Restore() { return accounts::Restore(config_); }

void LinuxBackup::Rollback() { accounts::Rollback(); }

Result<std::map<std::string, UserSambaGroup>> ListUserSambaGroups() {
  return ListUserSambaGroupsFrom(AccountFiles{});
}

}  // namespace vsk::accounts
