/*
 * Holds the fixed table that ties each protocol operation number to the Request member its handler
 * reads, the handler's name and the Reply member it fills, and offers lookups over it plus
 * readable names for operation and status numbers. The table is a constexpr array with static
 * storage, so the span from Operations and the pointers from FindOperation stay valid for the life
 * of the program. FindOperation scans that table, while OpName and StatusName ask the generated
 * enum descriptors, so they can name an enum value that has no table row.
 */
#include "codec/operations.h"

#include <algorithm>
#include <array>

namespace vsk::codec {
namespace {

// Rows are matched by op alone, so their order matters only to FindOperation, which returns the
// first match. An empty request_member marks an operation whose handler reads no member, and an
// empty reply_member one whose success carries no result. Several rows share a member name: the
// shadow-share update and delete both read samba_shadow_share, and both quota gets fill
// drive_quota.
constexpr Operation kOperations[] = {
    {pb::OP_DRIVE_CREATE, "drive_create", "driveCreate", ""},
    {pb::OP_DRIVE_DELETE, "drive_delete", "driveDelete", ""},
    {pb::OP_DRIVE_RENAME, "drive_rename", "driveRename", ""},
    {pb::OP_DRIVE_QUOTA_SET, "drive_quota_set", "driveQuotaSet", ""},
    {pb::OP_DRIVE_QUOTA_GET, "drive_quota_get", "driveQuotaGet", "drive_quota"},
    {pb::OP_SAMBA_ADMINADD, "samba_admin_add", "sambaAdminAdd", ""},
    {pb::OP_SAMBA_ADMINDEL, "samba_admin_delete", "sambaAdminDel", ""},
    {pb::OP_SAMBA_ACTIVATE, "", "sambaActivate", ""},
    {pb::OP_SAMBA_DEACTIVATE, "", "sambaDeactivate", ""},
    {pb::OP_SAMBA_DRIVEON, "samba_drive_on", "sambaDriveOn", ""},
    {pb::OP_SAMBA_DRIVEOFF, "samba_drive_off", "sambaDriveOff", ""},
    {pb::OP_SAMBA_START, "", "sambaStart", ""},
    {pb::OP_SAMBA_STOP, "", "sambaStop", ""},
    {pb::OP_SAMBA_RELOAD, "", "sambaReload", ""},
    {pb::OP_SAMBA_RESTART, "", "sambaRestart", ""},
    {pb::OP_SAMBA_USERON, "user_on", "sambaUserOn", ""},
    {pb::OP_SAMBA_USEROFF, "user_off", "sambaUserOff", ""},
    {pb::OP_LINUX_USERADD, "user_add", "linuxUserAdd", ""},
    {pb::OP_LINUX_USERDEL, "user_del", "linuxUserDel", ""},
    {pb::OP_LINUX_USERPASSWD, "user_passwd", "linuxUserPasswd", ""},
    {pb::OP_SAMBA_SHAREUPDATE, "samba_share_update", "sambaShareUpdate", ""},
    {pb::OP_SAMBA_SHAREDELETE, "samba_share_delete", "sambaShareDelete", ""},
    {pb::OP_LINUX_SERVICESTATE, "service_state", "linuxServiceState", "service_state"},
    {pb::OP_SAMBA_SHAREREGEN, "", "sambaShareRegen", ""},
    {pb::OP_DRIVE_WORKSPACE_INIT, "drive_workspace_init", "driveWorkspaceInit", ""},
    {pb::OP_DRIVE_QUOTA_GROUP_GET, "drive_quota_group_get", "driveQuotaGroupGet", "drive_quota"},
    {pb::OP_DRIVE_BACKUP, "drive_backup", "driveBackup", ""},
    {pb::OP_DRIVE_RESTORE, "drive_restore", "driveRestore", ""},
    {pb::OP_UI_USER_COMPLETE, "ui_user_completion", "uiUserComplete", ""},
    {pb::OP_DRIVE_SNAPSHOT_TAKE, "drive_snapshot_take", "driveSnapshotTake", ""},
    {pb::OP_DRIVE_SNAPSHOT_DELETE, "drive_snapshot_delete", "driveSnapshotDelete", ""},
    {pb::OP_DRIVE_SNAPSHOT_RESTORE, "drive_snapshot_restore", "driveSnapshotRestore", ""},
    {pb::OP_DRIVE_SNAPSHOT_COVERAGE_GET, "drive_snapshot_coverage_get", "driveSnapshotCoverageGet", "drive_snapshot_coverage"},
    {pb::OP_UI_USER_ROLLBACK, "ui_user_rollback", "uiUserRollback", ""},
    {pb::OP_SAMBA_TIME_MACHINE_ACTIVATE, "", "timeMachineActivate", ""},
    {pb::OP_SAMBA_TIME_MACHINE_DEACTIVATE, "", "timeMachineDeactivate", ""},
    {pb::OP_DRIVE_MOVE_TO_TRASH, "drive_move_to_trash", "driveMoveToTrash", ""},
    {pb::OP_DRIVE_EMPTY_TRASH, "drive_empty_trash", "driveEmptyTrash", ""},
    {pb::OP_SAMBA_SHADOW_SHARE_LIST, "", "sambaShadowShareList", "smaba_shadow_share_list"},
    {pb::OP_SAMBA_SHADOW_SHARE_UPDATE, "samba_shadow_share", "sambaShadowShareUpdate", ""},
    {pb::OP_SAMBA_SHADOW_SHARE_DELETE, "samba_shadow_share", "sambaShadowShareDelete", ""},
    {pb::OP_SAMBA_SHADOW_SHARE_REGEN, "", "sambaShadowShareRegen", ""},
    {pb::OP_DRIVE_DELETION_COMMIT, "drive_deletion_commit", "driveDeletionCommit", ""},
    {pb::OP_DRIVE_ECRYPTFS_MOUNT, "drive_ecryptfs_mount", "driveEcryptfsMount", ""},
    {pb::OP_DRIVE_ECRYPTFS_UNMOUNT, "drive_ecryptfs_unmount", "driveEcryptfsUnmount", ""},
    {pb::OP_DRIVE_ECRYPTFS_MOUNT_FIND, "drive_ecryptfs_mount_find", "driveEcryptfsMountFind", "drive_ecryptfs_mount_find"},
    {pb::OP_DRIVE_ENCRYPTION_LOCK, "drive_encryption_lock", "driveEncryptionLock", ""},
    {pb::OP_DRIVE_ENCRYPTION_UNLOCK, "drive_encryption_unlock", "driveEncryptionUnlock", ""},
    {pb::OP_DRIVE_BIND_MOUNT, "drive_bind_mount", "driveBindMount", ""},
    {pb::OP_NFS_ACTIVATE, "", "nfsActivate", ""},
    {pb::OP_NFS_DEACTIVATE, "", "nfsDeactivate", ""},
    {pb::OP_NFS_EXPORT_CONFIG_LIST, "", "nfsExportConfigList", "nfs_export_config_list"},
    {pb::OP_NFS_EXPORT_CONFIG_UPDATE, "nfs_export_config", "nfsExportConfigUpdate", "nfs_exportfs_result"},
    {pb::OP_NFS_EXPORT_CONFIG_DELETE, "nfs_export_config", "nfsExportConfigDelete", "nfs_exportfs_result"},
    {pb::OP_NFS_EXPORT_CONFIG_REGEN, "", "nfsExportConfigRegen", "nfs_exportfs_result"},
    {pb::OP_NFS_EXPORT_CONFIG_REPLACE_ALL, "replace_all_nfs_export_configs", "nfsExportConfigReplaceAll", "nfs_exportfs_result"},
    {pb::OP_SAMBA_USER_PERMISSION_SYNC, "samba_user_permission_list", "sambaUserPermissionSync", ""},
    {pb::OP_DRIVE_WORKSPACE_CLOSE, "drive_workspace_close", "driveWorkspaceClose", ""},
    {pb::OP_SAMBA_AD_TEST, "", "sambaADTest", "samba_ad_test_result"},
    {pb::OP_SAMBA_AD_ENABLE, "samba_ad_enable", "sambaADEnable", "samba_ad_enable_result"},
    {pb::OP_SAMBA_AD_DISABLE, "samba_ad_disable", "sambaADDisable", ""},
    {pb::OP_SAMBA_AD_UPDATE_USERNAME_MAP, "samba_ad_username_map", "sambaADUpdateUsernameMap", ""},
    {pb::OP_DRIVE_PROP_GET, "drive_prop_get", "drivePropGet", "drive_prop_response"},
    {pb::OP_DRIVE_PROP_SET, "drive_prop_set", "drivePropSet", ""},
    {pb::OP_RSYNC_USER_ADD, "rsync_user_add", "rsyncUserAdd", ""},
    {pb::OP_RSYNC_USER_DEL, "rsync_user_del", "rsyncUserDel", ""},
    {pb::OP_RSYNC_USER_PASSWD, "rsync_user_passwd", "rsyncUserPasswd", ""},
    {pb::OP_RSYNC_CONFIG_REPLACE_ALL, "rsync_config_replace_all", "rsyncConfigReplaceAll", ""},
    {pb::OP_SAMBA_USER_SHARE_LIST, "", "sambaUserShareList", "samba_user_share_list"},
    {pb::OP_SAMBA_USER_SHARE_UPDATE, "samba_user_share", "sambaUserShareUpdate", ""},
    {pb::OP_SAMBA_USER_SHARE_DELETE, "samba_user_share", "sambaUserShareDelete", ""},
    {pb::OP_SAMBA_USER_SHARE_REGEN, "", "sambaUserShareRegen", ""},
    {pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE, "", "sambaRecyclePersonalDriveActivate", ""},
    {pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE, "", "sambaRecyclePersonalDriveDeactivate", ""},
    {pb::OP_DISK_FREE, "dfree", "dfree", "dfree"},
};

}  // namespace

// The array converts to a span over every row, with no copy.
std::span<const Operation> Operations() { return kOperations; }

const Operation* FindOperation(int op) {
  // A linear scan in table order, one comparison per row; a number with no row runs through to the
  // end.
  auto it = std::find_if(std::begin(kOperations), std::end(kOperations),
                         [op](const Operation& o) { return o.op == op; });
  // The pointer points into the static table, so callers neither own nor free it; nullptr means
  // the table has no entry for op.
  return it == std::end(kOperations) ? nullptr : &*it;
}

std::string OpName(int op) {
  // This asks the generated Op enum, not the table, so a value such as OP_FOR_ALL, which
  // Authorized compares against but which has no row, still gets its name.
  const auto* value = pb::Op_descriptor()->FindValueByNumber(op);
  // The std::to_string fallback means a number the enum does not define still shows up in logs as
  // its decimal digits.
  return value ? value->name() : std::to_string(op);
}

std::string StatusName(int status) {
  // Works the same way over the StatusCode enum; EncodeStatus uses it to name the code in its
  // fatal message.
  const auto* value = pb::StatusCode_descriptor()->FindValueByNumber(status);
  return value ? value->name() : std::to_string(status);
}

}  // namespace vsk::codec
