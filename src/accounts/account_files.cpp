#include "accounts/account_files.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/validate.h"

namespace vsk::accounts {
namespace {

// Calls fn with each line of content, its line feed included; a last line
// without one is delivered as it is.
template <typename Fn>
void ForEachLine(std::string_view content, Fn&& fn) {
  while (!content.empty()) {
    size_t end = content.find('\n');
    size_t len = end == std::string_view::npos ? content.size() : end + 1;
    fn(content.substr(0, len));
    content.remove_prefix(len);
  }
}

std::string_view StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// The name a line is about: everything before the first ":" (the whole line
// without its line end when there is none).
std::string_view FirstField(std::string_view line) {
  line = StripLineEnd(line);
  return line.substr(0, line.find(':'));
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Keeps a line as it is, ending it with a line feed if it had none.
void Keep(std::string& out, std::string_view line) {
  out += line;
  if (line.empty() || line.back() != '\n') out += '\n';
}

bool IsRsyncAccount(const pb::LinuxUser& user) { return user.shell_path() == kRsyncShell; }

std::optional<uint64_t> ParseDigits(std::string_view digits, unsigned base, uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    value = value * base + d;
    if (value > limit) return std::nullopt;
  }
  return value;
}

// A canonical decimal id as the C library reads the passwd and group files
// (base 10 only): digits, no sign, no leading zero. Anything else would be
// read one way here (ParseId) and another way by every other program.
std::optional<uint32_t> ParseDecimalId(std::string_view text) {
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  // (uid_t)-1 means "no id" to chown and setresuid; it is never an account.
  auto value = ParseDigits(text, 10, std::numeric_limits<uint32_t>::max() - 1);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Ids of the rsync accounts: the system accounts useradd -r hands out. Debian
// allocates 0-99 statically (base-passwd) to the distribution's own accounts,
// so an rsync account there would share an identity with one of them.
constexpr uint32_t kFirstDynamicSystemId = 100;
constexpr uint32_t kLastSystemId = 999;

// The login shells a restored account may have. The shell is what login and
// the ssh daemon run for the account, so a backup must not be able to name
// any program on the system. Allowed: no login (what the account commands
// give appliance users, and /bin/false, the older spelling of it), the rsync
// shell of rsync accounts, and the two shells an administrator's console
// account has on this system (/bin/sh is useradd's default, /bin/bash the
// interactive one). Empty is written as nologin.
constexpr std::array<std::string_view, 6> kAllowedShells = {
    "", kNoLoginShell, "/bin/false", kRsyncShell, "/bin/sh", "/bin/bash",
};

Error Invalid(std::string_view user, std::string detail) {
  return Error(fmt::format("user {:?}: {}", user, detail)).wrap(kInvalidBackup);
}

Result<> ValidateUser(const pb::LinuxUser& user) {
  const std::string& name = user.username();
  if (!validate::IsUserName(name)) return fail(Invalid(name, "invalid user name"));

  const std::string& shell = user.shell_path();
  if (std::find(kAllowedShells.begin(), kAllowedShells.end(), shell) == kAllowedShells.end())
    return fail(Invalid(name, fmt::format("shell {:?} is not an allowed login shell", shell)));

  const std::string& uid_text = user.permission().uid();
  auto uid = ParseDecimalId(uid_text);
  if (!uid) return fail(Invalid(name, fmt::format("uid {:?} is not a decimal id", uid_text)));
  if (IsRsyncAccount(user)) {
    if (*uid < kFirstDynamicSystemId || *uid > kLastSystemId)
      return fail(Invalid(name, fmt::format("uid {} of an rsync account is not a system id "
                                            "from {} to {}",
                                            *uid, kFirstDynamicSystemId, kLastSystemId)));
  } else if (*uid > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
             !IsManagedId(static_cast<int32_t>(*uid))) {
    // The restored account must read back as an appliance account, and must
    // never be root, nobody or a system account.
    return fail(Invalid(name, fmt::format("uid {} is not an appliance user id "
                                          "(1000 to 2147483647, not 65534)",
                                          *uid)));
  }

  const std::string& gid_text = user.permission().gid();
  if (!ParseDecimalId(gid_text))
    return fail(Invalid(name, fmt::format("gid {:?} is not a decimal id", gid_text)));

  // A ":" would shift the fields after it, a line feed would start a new
  // account line.
  const std::string& gecos = user.gecos();
  if (gecos.find(':') != std::string::npos || HasControl(gecos))
    return fail(Invalid(name, fmt::format("gecos {:?} holds \":\" or a control character", gecos)));

  const std::string& line = user.password().password();
  if (!line.empty()) {
    if (HasControl(line))
      return fail(Invalid(name, "shadow line holds a control character"));
    auto fields = Split(line, ':');
    if (fields.size() != 9)
      return fail(Invalid(name, fmt::format("shadow line has {} fields, not 9", fields.size())));
    if (fields[0] != name)
      return fail(Invalid(name, fmt::format("shadow line names user {:?}", fields[0])));
  }
  return {};
}

Result<std::string> ReadContent(const std::string& path) {
  std::string content;
  TRY(util::ReadLine(path, [&](std::string_view line) { content += line; }));
  return content;
}

// An absent file reads as nullopt.
Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  auto content = ReadContent(path);
  if (content) return std::optional<std::string>(std::move(*content));
  if (HasCode(content.error(), ENOENT)) return std::optional<std::string>();
  return fail(std::move(content).error());
}

// Atomic replacement with the old file's mode and owner; a file that was
// missing is created root-only, as the shadow files are.
Result<> Replace(const std::string& path, std::string_view content) {
  return util::WriteFileAtomic(path, content, 0600);
}

}  // namespace

AccountFiles AccountFiles::In(const std::string& dir) {
  return AccountFiles{
      .passwd = dir + "/passwd",
      .shadow = dir + "/shadow",
      .group = dir + "/group",
      .gshadow = dir + "/gshadow",
  };
}

std::string BackupPath(const std::string& path) { return path + "-"; }

std::optional<int32_t> ParseId(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': case 'X': base = 16; text.remove_prefix(2); break;
      case 'o': case 'O': base = 8; text.remove_prefix(2); break;
      case 'b': case 'B': base = 2; text.remove_prefix(2); break;
      default: base = 8; text.remove_prefix(1); break;
    }
  }
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  auto magnitude = ParseDigits(text, base, limit);
  if (!magnitude) return std::nullopt;
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(*magnitude)
                                       : static_cast<int64_t>(*magnitude));
}

bool IsManagedId(int32_t id) { return id > 999 && id != 65534; }

bool IsManagedGroupLine(std::string_view line) {
  constexpr std::string_view kPrefix = "talvo-drive";
  if (!line.starts_with(kPrefix)) return false;
  size_t i = kPrefix.size();
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  };
  while (i < line.size() && word(line[i])) ++i;
  return line.substr(i).starts_with(":x:");
}

pb::LinuxUser* UserList::Find(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &users_[it->second];
}

void UserList::Put(pb::LinuxUser user) {
  if (auto* existing = Find(user.username())) {
    *existing = std::move(user);
    return;
  }
  index_.emplace(user.username(), users_.size());
  users_.push_back(std::move(user));
}

void ParseUserList(std::string_view passwd, UserList& users) {
  ForEachLine(passwd, [&](std::string_view line) {
    auto fields = Split(line, ':');
    if (fields.size() < 7) return;
    auto id = ParseId(fields[2]);
    if (!id) return;
    std::string_view shell = TrimSpace(fields[6]);
    bool rsync = shell == kRsyncShell;
    if (!IsManagedId(*id) && !rsync) return;

    pb::LinuxUser user;
    user.set_username(std::string(fields[0]));
    auto* perm = user.mutable_permission();
    perm->set_uid(std::string(fields[2]));
    perm->set_gid(std::string(fields[3]));
    perm->set_has_samba(!rsync);
    perm->set_has_policy(!rsync);
    perm->set_has_samba_admin(false);
    user.set_gecos(std::string(fields[4]));
    user.set_shell_path(std::string(shell));
    users.Put(std::move(user));
  });
}

void ParsePasswdList(std::string_view shadow, UserList& users) {
  ForEachLine(shadow, [&](std::string_view line) {
    if (auto* user = users.Find(FirstField(line)))
      user->mutable_password()->set_password(std::string(StripLineEnd(line)));
  });
}

void ParseGroupList(std::string_view group, UserList& users) {
  ForEachLine(group, [&](std::string_view line) {
    auto fields = Split(line, ':');
    if (fields.size() < 4) return;
    std::string_view gid = fields[2];
    if (gid != kNoSambaGroup.gid && gid != kNoPolicyGroup.gid && gid != kSambaAdminGroup.gid &&
        gid != kDriveGroup.gid)
      return;
    for (std::string_view member : Split(StripLineEnd(fields[3]), ',')) {
      auto* user = users.Find(member);
      if (!user) continue;
      auto* perm = user->mutable_permission();
      if (gid == kNoSambaGroup.gid) perm->set_has_samba(false);
      if (gid == kNoPolicyGroup.gid) perm->set_has_policy(false);
      if (gid == kSambaAdminGroup.gid) perm->set_has_samba_admin(true);
    }
  });
}

NameSet CollectManagedUsernames(std::string_view passwd, const pb::LinuxConfig& backup) {
  NameSet names;
  ForEachLine(passwd, [&](std::string_view line) {
    auto fields = Split(line, ':');
    if (fields.size() < 3) return;
    if (auto id = ParseId(StripLineEnd(fields[2])); id && IsManagedId(*id))
      names.emplace(fields[0]);
  });
  for (const auto& user : backup.linux_user()) names.insert(user.username());
  return names;
}

std::string BuildUserList(const pb::LinuxConfig& backup) {
  std::string out;
  for (const auto& user : backup.linux_user()) {
    std::string_view shell = user.shell_path().empty() ? kNoLoginShell : user.shell_path();
    out += fmt::format("{}:x:{}:{}:{}:/home/{}:{}\n", user.username(), user.permission().uid(),
                       user.permission().gid(), user.gecos(), user.username(), shell);
  }
  return out;
}

std::vector<GroupEntry> BuildGroupList(const pb::LinuxConfig& backup) {
  GroupEntry no_samba{kNoSambaGroup, {}}, no_policy{kNoPolicyGroup, {}},
      admin{kSambaAdminGroup, {}}, drive{kDriveGroup, {}}, ssh{kSshGroup, {}};
  for (const auto& user : backup.linux_user()) {
    const auto& perm = user.permission();
    if (!perm.has_samba()) no_samba.members.push_back(user.username());
    if (!perm.has_policy()) no_policy.members.push_back(user.username());
    if (perm.has_samba_admin()) admin.members.push_back(user.username());
    drive.members.push_back(user.username());
    if (IsRsyncAccount(user)) ssh.members.push_back(user.username());
  }
  std::vector<GroupEntry> out{std::move(no_samba), std::move(no_policy), std::move(admin),
                              std::move(drive)};
  if (!ssh.members.empty()) out.push_back(std::move(ssh));
  return out;
}

std::string GroupLine(const GroupEntry& entry) {
  return fmt::format("{}:x:{}:{}\n", entry.group.name, entry.group.gid,
                     fmt::join(entry.members, ","));
}

std::string GshadowLine(const GroupEntry& entry) {
  // "!": no group password, so nobody can newgrp into the group.
  return fmt::format("{}:!::{}\n", entry.group.name, fmt::join(entry.members, ","));
}

std::string RestoreUserList(std::string_view passwd, const NameSet& managed,
                            const pb::LinuxConfig& backup) {
  std::string out;
  ForEachLine(passwd, [&](std::string_view line) {
    if (!managed.contains(FirstField(line))) Keep(out, line);
  });
  return out + BuildUserList(backup);
}

std::string RestorePasswdList(std::string_view shadow, const NameSet& managed,
                              const pb::LinuxConfig& backup) {
  std::string out;
  ForEachLine(shadow, [&](std::string_view line) {
    if (!managed.contains(FirstField(line))) Keep(out, line);
  });
  for (const auto& user : backup.linux_user())
    if (!user.password().password().empty()) out += user.password().password() + "\n";
  return out;
}

namespace {

bool IsRebuiltName(std::string_view name, const std::vector<GroupEntry>& groups) {
  return std::any_of(groups.begin(), groups.end(),
                     [&](const GroupEntry& e) { return e.group.name == name; });
}

bool DropsGroupLine(std::string_view line, const std::vector<GroupEntry>& groups) {
  return IsManagedGroupLine(line) || IsRebuiltName(FirstField(line), groups);
}

}  // namespace

std::string RestoreGroupList(std::string_view group, const std::vector<GroupEntry>& groups) {
  std::string out;
  ForEachLine(group, [&](std::string_view line) {
    if (!DropsGroupLine(line, groups)) Keep(out, line);
  });
  for (const auto& entry : groups) out += GroupLine(entry);
  return out;
}

std::string RestoreGshadowList(std::string_view gshadow, std::string_view group,
                               const std::vector<GroupEntry>& groups) {
  NameSet dropped;
  ForEachLine(group, [&](std::string_view line) {
    if (DropsGroupLine(line, groups)) dropped.emplace(FirstField(line));
  });
  std::string out;
  ForEachLine(gshadow, [&](std::string_view line) {
    std::string_view name = FirstField(line);
    if (!dropped.contains(name) && !IsRebuiltName(name, groups)) Keep(out, line);
  });
  for (const auto& entry : groups) out += GshadowLine(entry);
  return out;
}

Result<> ValidateBackup(const pb::LinuxConfig& backup) {
  NameSet seen;
  for (const auto& user : backup.linux_user()) {
    TRY(ValidateUser(user));
    if (!seen.insert(user.username()).second)
      return fail(Invalid(user.username(), "listed more than once"));
  }
  return {};
}

Result<AccountContents> PlanRestore(const AccountContents& current,
                                    const pb::LinuxConfig& backup) {
  TRY(ValidateBackup(backup));
  const NameSet managed = CollectManagedUsernames(current.passwd, backup);

  // The restore replaces every line named like a backup user: one that names
  // a system account would delete that account (a backup user "root").
  // Replacing an rsync account by name is what a restore of one does. And an
  // account that stays must not share its uid with a restored user, which
  // would own that account's files.
  std::map<std::string, std::string, std::less<>> uid_owner;
  for (const auto& user : backup.linux_user())
    uid_owner.emplace(user.permission().uid(), user.username());
  Result<> conflict;
  ForEachLine(current.passwd, [&](std::string_view line) {
    if (!conflict) return;
    auto fields = Split(StripLineEnd(line), ':');
    std::string_view name = fields[0];
    std::string_view uid_text = fields.size() > 2 ? fields[2] : std::string_view();
    auto id = ParseId(uid_text);
    bool replaced = managed.contains(name);
    bool managed_by_id = id && IsManagedId(*id);
    bool rsync = fields.size() > 6 && TrimSpace(fields[6]) == kRsyncShell;
    if (replaced && !managed_by_id && !rsync) {
      conflict = fail(
          Invalid(name, fmt::format("the name belongs to a system account (uid {:?})", uid_text)));
      return;
    }
    if (replaced || !id) return;
    if (auto it = uid_owner.find(std::to_string(*id)); it != uid_owner.end())
      conflict = fail(Invalid(it->second, fmt::format("uid {} belongs to account {:?}, which "
                                                      "the restore keeps",
                                                      *id, name)));
  });
  TRY(std::move(conflict));

  const auto groups = BuildGroupList(backup);
  AccountContents next{
      .passwd = RestoreUserList(current.passwd, managed, backup),
      .shadow = RestorePasswdList(current.shadow, managed, backup),
      .group = RestoreGroupList(current.group, groups),
      .gshadow = std::nullopt,
  };
  if (current.gshadow) next.gshadow = RestoreGshadowList(*current.gshadow, current.group, groups);
  return next;
}

Result<pb::Config> CreateBackupFrom(const AccountFiles& files) {
  UserList users;
  ParseUserList(TRY_CTX(ReadContent(files.passwd), "backupUserList"), users);
  ParsePasswdList(TRY_CTX(ReadContent(files.shadow), "backupPasswdList"), users);
  ParseGroupList(TRY_CTX(ReadContent(files.group), "backupPasswdList"), users);
  pb::Config config;
  auto* linux_config = config.mutable_linux_config();
  for (const auto& user : users.users()) *linux_config->add_linux_user() = user;
  return config;
}

Result<std::map<std::string, UserSambaGroup>> ListUserSambaGroupsFrom(const AccountFiles& files) {
  UserList users;
  ParseUserList(TRY_CTX(ReadContent(files.passwd), "read users"), users);
  ParseGroupList(TRY_CTX(ReadContent(files.group), "read groups"), users);
  std::map<std::string, UserSambaGroup> out;
  for (const auto& user : users.users()) {
    const auto& perm = user.permission();
    out[user.username()] = UserSambaGroup{
        .no_samba = !perm.has_samba(),
        .no_policy = !perm.has_policy(),
        .admin = perm.has_samba_admin(),
    };
  }
  return out;
}

Result<> RestoreFiles(const AccountFiles& files, const pb::Config& config) {
  if (!config.has_linux_config() || config.linux_config().linux_user().empty()) return {};
  const auto& backup = config.linux_config();
  // Checked before anything is read or saved, so a bad backup changes
  // nothing at all, the "-" copies included.
  TRY(ValidateBackup(backup));

  auto reading = [](const std::string& path) { return fmt::format("reading {}", path); };
  AccountContents current{
      .passwd = TRY_CTX(ReadContent(files.passwd), reading(files.passwd)),
      .shadow = TRY_CTX(ReadContent(files.shadow), reading(files.shadow)),
      .group = TRY_CTX(ReadContent(files.group), reading(files.group)),
      .gshadow = TRY_CTX(ReadOptional(files.gshadow), reading(files.gshadow)),
  };
  // Every new file exists before the first one is written: a read error or
  // a rejected backup leaves the set as it was.
  AccountContents next = TRY(PlanRestore(current, backup));

  // The copies that Rollback goes back to, from exactly the bytes the new
  // files are computed from. Without them a restore failing half-way could
  // not be undone (Rollback would bring back whatever older copy is there),
  // so a failed copy stops the restore before anything is rewritten.
  auto save = [](const std::string& path, std::string_view content) -> Result<> {
    auto saved = Replace(BackupPath(path), content);
    if (!saved) {
      log::Error("restore: save {}: {}", path, saved.error());
      return fail(std::move(saved).error().wrap("save " + path));
    }
    return {};
  };
  TRY(save(files.passwd, current.passwd));
  TRY(save(files.group, current.group));
  TRY(save(files.shadow, current.shadow));
  if (current.gshadow) TRY(save(files.gshadow, *current.gshadow));

  // A failure here leaves the earlier files rewritten; Rollback undoes them.
  TRY(Replace(files.passwd, next.passwd));
  TRY(Replace(files.shadow, next.shadow));
  TRY(Replace(files.group, next.group));
  if (next.gshadow) TRY(Replace(files.gshadow, *next.gshadow));
  return {};
}

void RollbackFiles(const AccountFiles& files) {
  auto restore = [](const std::string& path) {
    auto content = ReadContent(BackupPath(path));
    Result<> done;
    if (content) done = Replace(path, *content);
    else done = fail(std::move(content).error());
    if (!done) log::Error("rollback {}: {}", path, done.error());
  };
  restore(files.passwd);
  restore(files.group);
  restore(files.shadow);
  // gshadow only where both exist: a system without it has nothing to undo.
  auto gshadow = ReadOptional(files.gshadow);
  auto saved = ReadOptional(BackupPath(files.gshadow));
  if (!gshadow || !saved)
    log::Error("rollback {}: {}", files.gshadow, !gshadow ? gshadow.error() : saved.error());
  else if (*gshadow && *saved)
    restore(files.gshadow);
}

}  // namespace vsk::accounts
