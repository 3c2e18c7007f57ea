/*
 * Builds argument vectors for the shadow tools and runs them. Each builder checks every
 * caller-given value, hashes any password and returns a Command without running anything.
 * RunCommand then runs it, masking hash arguments in the log and treating listed exit statuses as
 * success. Each public operation has two forms: one acquires the accounts lock itself, the other
 * checks that the caller's lock belongs to that domain. The Command argument is evaluated before
 * RunUnderLock is called, so validation and hashing finish before the lock is waited for.
 * DeleteUser and DeleteFromGroup look the account up while holding the lock, so they act on what
 * the tool will see.
 */
#include "accounts/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "accounts/account_files.h"
#include "accounts/yescrypt.h"
#include "base/log.h"
#include "base/process.h"
#include "base/validate.h"
#include "drive/layout.h"

namespace vsk::accounts {

namespace {

// The password field of a locked account.
constexpr char kLockedPassword[] = "!";
// Uids of fewer digits are the system's; only system accounts get them.
constexpr size_t kMinUserUidLength = 4;

// Empty text and anything other than ASCII digits is refused, signs included: "100" passes, "",
// "+1" and "1a" do not.
bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<> CheckUserName(std::string_view name) {
  if (!validate::IsUserName(name)) return fail("invalid user name {:?}", name);
  return {};
}

Result<> CheckGroupName(std::string_view name) {
  if (!validate::IsUserName(name)) return fail("invalid group name {:?}", name);
  return {};
}

// -g and -G take a group name or a gid.
Result<> CheckGroupRef(std::string_view group) {
  // A digits-only reference is taken as a gid without checking that the group exists; the tool
  // decides that.
  if (IsDigits(group)) return {};
  return CheckGroupName(group);
}

Result<> CheckId(std::string_view what, std::string_view id) {
  if (!IsDigits(id)) return fail("invalid {} {:?}", what, id);
  return {};
}

// The validator's error is wrapped with the field word, so a bad shell reads "shell: ...".
Result<> CheckPath(std::string_view what, std::string_view path) {
  TRY_CTX(validate::Path(path), fmt::format("{}", what));
  return {};
}

// Every entry is checked before any joining, so one bad entry fails the whole list: {"wheel",
// "100"} becomes "wheel,100".
Result<std::string> JoinGroups(const std::vector<std::string>& groups) {
  for (const auto& group : groups) TRY(CheckGroupRef(group));
  return fmt::format("{}", fmt::join(groups, ","));
}

// "-p" and the password's hash (masked in the log), or the locked password,
// or nothing.
Result<> AppendPassword(Command& command, const Options& o) {
  // A non-empty password wins over password_unset; with neither, no "-p" is passed and the tool
  // keeps its own default.
  if (!o.password.empty()) {
    std::string hash = TRY_CTX(Yescrypt(o.password), "hash password");
    command.args.push_back("-p");
    // Recorded after "-p" is pushed and before the hash is, so the index is the hash's own: with 5
    // arguments already present, "-p" sits at 5 and the hash at 6.
    command.masked_args.push_back(command.args.size());
    command.args.push_back(std::move(hash));
  } else if (o.password_unset) {
    command.args.insert(command.args.end(), {"-p", kLockedPassword});
  }
  return {};
}

void AppendName(Command& command, const std::string& name) {
  command.args.insert(command.args.end(), {"--", name});
}

// /home/<name>, or <root>/homes/<name> for a drive root <root>: the only
// homes userdel may remove. home is already absolute and clean.
bool IsPersonalHome(std::string_view home, std::string_view name) {
  // home is absolute, so a slash is always found. For "/home/alice" and name "alice", the tail
  // matches and the parent is "/home". For R/homes/alice, the parent's last part must be
  // drive::kHomes and the part above that must be drive::kRootName.
  const auto slash = home.rfind('/');
  if (home.substr(slash + 1) != name) return false;
  const std::string_view parent = home.substr(0, slash);
  if (parent == kSharedHome) return true;
  const auto area_slash = parent.rfind('/');
  if (parent.substr(area_slash + 1) != drive::kHomes) return false;
  const std::string_view root = parent.substr(0, area_slash);
  return root.substr(root.rfind('/') + 1) == drive::kRootName;
}

Command NewCommand(std::string program, std::vector<int> tolerated) {
  Command command;
  command.program = std::move(program);
  command.tolerated = std::move(tolerated);
  return command;
}

// Only the lock's domain is checked; a lock of any other domain is refused before anything runs.
Result<> CheckHeld(const DomainLock& held) {
  if (held.domain() != Domain::Accounts) return fail("not under the accounts lock");
  return {};
}

Result<> RunLocked(const DomainLock& held, const Command& command) {
  TRY(CheckHeld(held));
  return RunCommand(command);
}

// held lives until the function returns, so the lock covers the whole tool run.
Result<> RunUnderLock(const Command& command) {
  auto held = TRY(DomainLock::Acquire(Domain::Accounts));
  return RunCommand(command);
}

std::string Trimmed(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Result<Command> AddUserCommand(const std::string& name, const Options& o) {
  TRY(CheckUserName(name));
  if (!o.uid.empty()) {
    TRY(CheckId("uid", o.uid));
    // The rule counts characters, not value: "999" is refused for a normal user, "1000" passes.
    if (o.uid.size() < kMinUserUidLength && !o.system_user) return fail(Error(kUidReserved));
  }
  if (!o.group.empty()) TRY(CheckGroupRef(o.group));
  if (!o.shell.empty()) TRY(CheckPath("shell", o.shell));
  if (!o.home.empty()) TRY(CheckPath("home", o.home));

  Command command = NewCommand(kUseradd, {kExitNameInUse});
  auto& args = command.args;
  // A user given no shell gets nologin, so it has no login shell by default.
  args = {"--no-create-home", "-s", o.shell.empty() ? std::string(kNoLoginShell) : o.shell};
  if (!o.uid.empty()) args.insert(args.end(), {"-u", o.uid});
  if (o.system_user) args.push_back("-r");
  // An explicit primary group rules out a per-user group; otherwise same_group_name decides
  // whether useradd creates one.
  if (!o.group.empty())
    args.insert(args.end(), {"-g", o.group, "--no-user-group"});
  else
    args.push_back(o.same_group_name ? "--user-group" : "--no-user-group");
  if (!o.groups.empty()) args.insert(args.end(), {"-G", TRY(JoinGroups(o.groups))});
  TRY(AppendPassword(command, o));
  if (!o.home.empty()) args.insert(args.end(), {"-d", o.home});
  if (o.duplicate) args.push_back("-o");
  // The name always comes last, after "--", so the tool never reads it as an option.
  AppendName(command, name);
  return command;
}

// Only rename, primary and supplementary groups, password and home are passed; the other Options
// fields are ignored here.
Result<Command> ChangeUserCommand(const std::string& name, const Options& o,
                                  EmptyGroups empty_groups) {
  TRY(CheckUserName(name));
  if (!o.new_name.empty()) TRY(CheckUserName(o.new_name));
  if (!o.group.empty()) TRY(CheckGroupRef(o.group));
  if (!o.home.empty()) TRY(CheckPath("home", o.home));

  Command command = NewCommand(kUsermod, {});
  auto& args = command.args;
  if (!o.new_name.empty()) args.insert(args.end(), {"-l", o.new_name});
  if (!o.group.empty()) args.insert(args.end(), {"-g", o.group});
  if (!o.groups.empty()) {
    args.insert(args.end(), {"-G", TRY(JoinGroups(o.groups))});
    // With "-a" the listed groups are added to the current ones instead of replacing them.
    if (o.append) args.push_back("-a");
  } else if (empty_groups == EmptyGroups::Clear) {
    args.insert(args.end(), {"-G", ""});
  }
  TRY(AppendPassword(command, o));
  if (!o.home.empty()) args.insert(args.end(), {"-d", o.home});
  AppendName(command, name);
  return command;
}

Result<Command> DeleteUserCommand(const std::string& name, const Options& o,
                                  const Result<User>& account) {
  TRY(CheckUserName(name));
  bool remove_home = false;
  // A failed lookup of kind kUnknownUser falls through with remove_home false, so userdel runs and
  // its status 6 is tolerated.
  if (account) {
    // userdel -r removes whatever the home names, so only a home that is
    // plainly the user's own area goes: never the rsync accounts' shared
    // /home, never a system directory that a home was pointed at.
    remove_home =
        validate::Path(account->home_dir).has_value() && IsPersonalHome(account->home_dir, name);
    if (!remove_home) log::Debug("delete user {}: home {:?} is kept", name, account->home_dir);
  } else if (!Is(account.error(), kUnknownUser)) {
    return fail(Error(account.error()).wrap(fmt::format("look up user {}", name)));
  }

  Command command = NewCommand(kUserdel, {kExitNoSuchName});
  if (remove_home) command.args.push_back("-r");
  if (o.force) command.args.push_back("-f");
  AppendName(command, name);
  return command;
}

Result<Command> AddGroupCommand(const std::string& name, const Options& o) {
  TRY(CheckGroupName(name));
  // For groups, the group option carries the gid, and it must be decimal digits.
  if (!o.group.empty()) TRY(CheckId("gid", o.group));
  Command command = NewCommand(kGroupadd, {kExitNameInUse});
  if (!o.group.empty()) command.args.insert(command.args.end(), {"--gid", o.group});
  if (o.duplicate) command.args.push_back("-o");
  AppendName(command, name);
  return command;
}

Result<Command> DeleteGroupCommand(const std::string& name, const Options& o) {
  TRY(CheckGroupName(name));
  Command command = NewCommand(kGroupdel, {kExitNoSuchName});
  if (o.force) command.args.push_back("-f");
  AppendName(command, name);
  return command;
}

// Every masked index becomes a runner option, so the log never shows a hash.
Result<> RunCommand(const Command& command) {
  std::vector<process::Option> run_options;
  for (size_t index : command.masked_args) run_options.push_back(process::WithMaskedArg(index));
  const auto done = TRY(process::Run(command.program, command.args, run_options));
  if (done.success()) return {};
  // Only a normal exit can be tolerated; a signal death fails even if its number is listed.
  if (done.exited() && std::find(command.tolerated.begin(), command.tolerated.end(),
                                 done.exit_code) != command.tolerated.end()) {
    log::Debug("{}: {} tolerated: {}", command.program, done.status(), Trimmed(done.output));
    return {};
  }
  std::string text = Trimmed(done.output);
  if (text.empty()) text = fmt::format("{}: {}", command.program, done.status());
  // A signal death has no exit status, so its error carries code 0.
  return fail(Error(std::move(text), done.exited() ? done.exit_code : 0));
}

Result<> AddUser(const std::string& name, const std::vector<Option>& options) {
  return RunUnderLock(TRY(AddUserCommand(name, ApplyOptions(options))));
}
Result<> AddUser(const DomainLock& held, const std::string& name,
                 const std::vector<Option>& options) {
  return RunLocked(held, TRY(AddUserCommand(name, ApplyOptions(options))));
}

Result<> ChangeUser(const std::string& name, const std::vector<Option>& options) {
  return RunUnderLock(TRY(ChangeUserCommand(name, ApplyOptions(options))));
}
Result<> ChangeUser(const DomainLock& held, const std::string& name,
                    const std::vector<Option>& options) {
  return RunLocked(held, TRY(ChangeUserCommand(name, ApplyOptions(options))));
}

// Takes the lock first and delegates, because the home check needs the lookup made under that same
// lock.
Result<> DeleteUser(const std::string& name, const std::vector<Option>& options) {
  auto held = TRY(DomainLock::Acquire(Domain::Accounts));
  return DeleteUser(held, name, options);
}
Result<> DeleteUser(const DomainLock& held, const std::string& name,
                    const std::vector<Option>& options) {
  TRY(CheckHeld(held));
  // Checked before the lookup, which would otherwise see the raw name.
  TRY(CheckUserName(name));
  // Looked up under the lock, so the home checked is the home userdel sees.
  const auto account = Lookup(name);
  return RunCommand(TRY(DeleteUserCommand(name, ApplyOptions(options), account)));
}

Result<> AddGroup(const std::string& name, const std::vector<Option>& options) {
  return RunUnderLock(TRY(AddGroupCommand(name, ApplyOptions(options))));
}
Result<> AddGroup(const DomainLock& held, const std::string& name,
                  const std::vector<Option>& options) {
  return RunLocked(held, TRY(AddGroupCommand(name, ApplyOptions(options))));
}

Result<> DeleteGroup(const std::string& name, const std::vector<Option>& options) {
  return RunUnderLock(TRY(DeleteGroupCommand(name, ApplyOptions(options))));
}
Result<> DeleteGroup(const DomainLock& held, const std::string& name,
                     const std::vector<Option>& options) {
  return RunLocked(held, TRY(DeleteGroupCommand(name, ApplyOptions(options))));
}

namespace {

// An empty password becomes a locked field, never an empty one.
std::vector<Option> PasswdOptions(const std::string& password) {
  if (password.empty()) return {WithPasswordUnset()};
  return {WithPassword(password)};
}

// Appends one group, keeping the user's other supplementary groups.
std::vector<Option> AddIntoGroupOptions(const std::string& group) {
  return {WithGroupsAppended(), WithGroups({group})};
}

}  // namespace

Result<> Passwd(const std::string& name, const std::string& password) {
  return ChangeUser(name, PasswdOptions(password));
}
Result<> Passwd(const DomainLock& held, const std::string& name, const std::string& password) {
  return ChangeUser(held, name, PasswdOptions(password));
}

Result<> AddIntoGroup(const std::string& name, const std::string& group) {
  return ChangeUser(name, AddIntoGroupOptions(group));
}
Result<> AddIntoGroup(const DomainLock& held, const std::string& name, const std::string& group) {
  return ChangeUser(held, name, AddIntoGroupOptions(group));
}

Result<> DeleteFromGroup(const std::string& name, const std::string& group) {
  auto held = TRY(DomainLock::Acquire(Domain::Accounts));
  return DeleteFromGroup(held, name, group);
}
Result<> DeleteFromGroup(const DomainLock& held, const std::string& name,
                         const std::string& group) {
  TRY(CheckHeld(held));
  TRY(CheckUserName(name));
  TRY(CheckGroupRef(group));
  // The user's lookup error goes back as is; for a missing user nothing runs.
  const User user = TRY(Lookup(name));
  std::string gid = group;
  // A name is turned into its gid so it can be compared with the user's gid list; a group that
  // does not exist means there is nothing to leave.
  if (!IsDigits(group)) {
    auto found = LookupGroup(group);
    if (!found) {
      if (Is(found.error(), kUnknownGroup)) return {};
      return fail(std::move(found).error());
    }
    gid = found->gid;
  }
  std::vector<std::string> ids = TRY(GroupIds(user));
  // std::erase returns how many entries it removed; 0 means the user was not a member, so usermod
  // is not run.
  if (std::erase(ids, gid) == 0) return {};
  // The list replaces the supplementary groups; leaving the last one takes
  // an explicit empty list, since usermod without options changes nothing
  // and fails.
  return RunCommand(
      TRY(ChangeUserCommand(user.username, ApplyOptions({WithGroups(ids)}), EmptyGroups::Clear)));
}

}  // namespace vsk::accounts
