// The appliance's own entries in the account database files.
//
// The appliance keeps its users as ordinary lines of passwd, shadow and group
// beside the operating system's accounts. This header says which lines are
// the appliance's (managed users and groups), reads them into a LinuxConfig,
// and computes the files rebuilt from one. The pure steps work on file
// contents so they can be checked without touching /etc; the file-level
// functions at the bottom read and replace the files but take no lock: the
// locked entry points are in accounts/backup.h.
//
// Managed users: a passwd line whose uid (third field, read with the base its
// prefix gives) is above 999 and not 65534; when reading a backup also any
// account whose login shell is the rsync shell, whatever its id (rsync
// accounts are system accounts below 1000).
//
// Managed groups: five fixed names and gids (below); a group line is managed
// when it starts with "talvo-drive", then only letters, digits, "_" or "-",
// then ":x:".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codec/proto.h"

namespace vsk::accounts {

// The login shell that marks an rsync account.
inline constexpr std::string_view kRsyncShell = "/usr/local/bin/rsync-shell";
// Written for a backup user without a shell.
inline constexpr std::string_view kNoLoginShell = "/usr/sbin/nologin";

struct ManagedGroup {
  std::string_view name;
  std::string_view gid;
};

// Membership means: no Samba access.
inline constexpr ManagedGroup kNoSambaGroup{"talvo-drive-no-samba", "985"};
// Membership means: no personal drive.
inline constexpr ManagedGroup kNoPolicyGroup{"talvo-drive-no-policy", "986"};
// Membership means: Samba administrator.
inline constexpr ManagedGroup kSambaAdminGroup{"talvo-drive-samba-admin", "987"};
// The primary group of every appliance user and of the service accounts.
inline constexpr ManagedGroup kDriveGroup{"talvo-drive", "988"};
// Supplementary group of the rsync accounts.
inline constexpr ManagedGroup kSshGroup{"talvo-drive-ssh", "971"};

// A restore rejects a backup that fails validation with this as cause.
inline const Sentinel kInvalidBackup{"invalid backup"};

// Where the account files are; the previous-version copy of each is the same
// path followed by "-" (the shadow tools' own convention).
struct AccountFiles {
  std::string passwd = "/etc/passwd";
  std::string shadow = "/etc/shadow";
  std::string group = "/etc/group";
  // Optional: skipped wherever it is absent.
  std::string gshadow = "/etc/gshadow";

  // The four files by their usual names inside dir.
  static AccountFiles In(const std::string& dir);
};

// "/etc/passwd" -> "/etc/passwd-".
std::string BackupPath(const std::string& path);

// A 32-bit signed id with the base taken from its prefix: optional sign, then
// "0x" hexadecimal, "0o" octal, "0b" binary, a leading "0" octal, else
// decimal; no digit separators, no surrounding space. nullopt when it does
// not parse or does not fit.
std::optional<int32_t> ParseId(std::string_view text);
// The id rule for managed users: above 999 and not 65534 (nobody).
bool IsManagedId(int32_t id);
// True for a group line that the restore rebuilds or drops.
bool IsManagedGroupLine(std::string_view line);

// Managed users by name, kept in the order first seen in passwd; a later
// user of the same name replaces the earlier one in place.
class UserList {
 public:
  pb::LinuxUser* Find(std::string_view name);
  void Put(pb::LinuxUser user);
  const std::vector<pb::LinuxUser>& users() const { return users_; }

 private:
  std::vector<pb::LinuxUser> users_;
  std::map<std::string, size_t, std::less<>> index_;
};

// Reading steps, each over a whole file's content.
//
// passwd: every line with at least seven fields whose id parses and that is
// managed (id rule or rsync shell) becomes a user: uid and gid as written,
// gecos, shell trimmed, has_samba and has_policy true (false for an rsync
// account), has_samba_admin false.
void ParseUserList(std::string_view passwd, UserList& users);
// shadow: a listed user's whole line, without its line end, becomes its
// password.password.
void ParsePasswdList(std::string_view shadow, UserList& users);
// group: lines with gid exactly 985, 986 or 987 clear has_samba, clear
// has_policy, set has_samba_admin for each listed member; 988 changes
// nothing.
void ParseGroupList(std::string_view group, UserList& users);

using NameSet = std::set<std::string, std::less<>>;

// Names of passwd lines whose id is managed by the id rule alone, plus every
// backup user's name: the lines a restore replaces.
NameSet CollectManagedUsernames(std::string_view passwd, const pb::LinuxConfig& backup);

// One rebuilt group line.
struct GroupEntry {
  ManagedGroup group;
  std::vector<std::string> members;
};

// Each backup user's passwd line: home /home/<name>, nologin for no shell.
std::string BuildUserList(const pb::LinuxConfig& backup);
// The managed groups in the order 985, 986, 987, 988, then 971 when some user
// has the rsync shell; members in backup order.
std::vector<GroupEntry> BuildGroupList(const pb::LinuxConfig& backup);
// "name:x:gid:a,b\n".
std::string GroupLine(const GroupEntry& entry);
// "name:!::a,b\n": the gshadow line that goes with a rebuilt group.
std::string GshadowLine(const GroupEntry& entry);

// The rebuilt files. Lines kept from the current content keep their order
// and bytes; a last line without a line end gets one.
std::string RestoreUserList(std::string_view passwd, const NameSet& managed,
                            const pb::LinuxConfig& backup);
std::string RestorePasswdList(std::string_view shadow, const NameSet& managed,
                              const pb::LinuxConfig& backup);
// Drops managed group lines, and any other line named like a rebuilt group
// (it would be a duplicate entry), then appends the rebuilt groups.
std::string RestoreGroupList(std::string_view group, const std::vector<GroupEntry>& groups);
// The gshadow counterpart: drops the lines of every group that the group
// rebuild dropped (judged on the current group content) and appends one
// line per rebuilt group, so grpck finds the two files in step.
std::string RestoreGshadowList(std::string_view gshadow, std::string_view group,
                               const std::vector<GroupEntry>& groups);

// Checks every backup user before anything is written; the first bad one
// fails with kInvalidBackup as cause and a text naming the user and field,
// e.g. `invalid backup: user "alice": shell "/bin/zsh" is not an allowed
// login shell`. The rules are in account_files.cpp.
[[nodiscard]] Result<> ValidateBackup(const pb::LinuxConfig& backup);

// The contents of the account files; gshadow is nullopt when there is none.
struct AccountContents {
  std::string passwd;
  std::string shadow;
  std::string group;
  std::optional<std::string> gshadow;

  bool operator==(const AccountContents&) const = default;
};

// The complete restore as new contents, computed from the current ones:
// ValidateBackup, then the checks against the live passwd (a backup user may
// not take the name of a system account, nor the uid of an account the
// restore keeps), then the four rebuilt files.
[[nodiscard]] Result<AccountContents> PlanRestore(const AccountContents& current,
                                                  const pb::LinuxConfig& backup);

// What a user's managed-group memberships say about Samba.
struct UserSambaGroup {
  bool no_samba = false;
  bool no_policy = false;
  bool admin = false;
};

// File-level steps without locking; callers hold the accounts lock (and the
// shadow lock for writes). Errors as the locked entry points of backup.h
// describe them.
[[nodiscard]] Result<pb::Config> CreateBackupFrom(const AccountFiles& files);
[[nodiscard]] Result<std::map<std::string, UserSambaGroup>> ListUserSambaGroupsFrom(
    const AccountFiles& files);
[[nodiscard]] Result<> RestoreFiles(const AccountFiles& files, const pb::Config& config);
void RollbackFiles(const AccountFiles& files);

}  // namespace vsk::accounts
