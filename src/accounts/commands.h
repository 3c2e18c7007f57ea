// Single-account changes through the shadow tools (useradd, usermod,
// userdel, groupadd, groupdel), never through direct edits of the account
// files.
//
// Each command is first built as a Command (the tool, its argument vector
// and the exit statuses that count as success) from the caller's name and
// Options, then run through the process runner: absolute path, no shell,
// standard output and error captured together. A failure is an error whose
// text is the tool's combined output (its exit status as code()); a tool
// that printed nothing reads "<tool>: exit status N" or "<tool>: signal: ...".
// A signal death is never a tolerated status.
//
// Every caller-given value is checked before it reaches an argument vector,
// and a refused value runs nothing:
//   user and group names   validate::IsUserName ("invalid user name "x"",
//                          "invalid group name "x""), and the name follows
//                          "--";
//   a group in -g/-G       a name as above or a decimal gid;
//   uid, gid               decimal digits ("invalid uid "x"", "invalid gid "x"");
//   home, shell            absolute and lexically clean (validate::Path).
// A password reaches useradd/usermod only as its yescrypt hash, and the
// hash is masked in the process runner's log line.
//
// Serialisation: each command holds the accounts domain lock (DomainLock)
// while its tool runs, so concurrent requests and command-line runs never
// meet on the shadow suite's lock files (a busy lock makes the tools fail
// with "cannot lock /etc/passwd"). The tools take the shadow lock
// themselves; it is never taken here. Hashing is done before the lock is
// taken. A caller that already holds the accounts lock (a change of several
// steps) uses the overloads that take it; the others acquire it.
#pragma once

#include <string>
#include <vector>

#include "accounts/lookup.h"
#include "accounts/options.h"
#include "base/domain_lock.h"
#include "base/error.h"

namespace vsk::accounts {

inline constexpr char kUseradd[] = "/usr/sbin/useradd";
inline constexpr char kUsermod[] = "/usr/sbin/usermod";
inline constexpr char kUserdel[] = "/usr/sbin/userdel";
inline constexpr char kGroupadd[] = "/usr/sbin/groupadd";
inline constexpr char kGroupdel[] = "/usr/sbin/groupdel";

// The home every rsync account shares.
inline constexpr char kSharedHome[] = "/home";

// Exit statuses of the shadow tools that a command tolerates.
inline constexpr int kExitNameInUse = 9;
inline constexpr int kExitNoSuchName = 6;

inline const Sentinel kUidReserved{"uid reserved"};

// One tool run, ready to go.
struct Command {
  std::string program;
  std::vector<std::string> args;
  // Indexes into args that never appear in a log line (password hashes).
  std::vector<size_t> masked_args;
  // Exit statuses that count as success.
  std::vector<int> tolerated;
};

// What the "-G" list becomes when ChangeUser is given no groups.
enum class EmptyGroups {
  // No "-G" at all: the supplementary groups stay.
  Keep,
  // "-G" "": the user leaves every supplementary group.
  Clear,
};

// The argument vectors. They check every value (errors above), and hash the
// password where there is one; they run nothing.
//
// useradd --no-create-home -s SHELL [-u UID] [-r]
//         (-g GROUP --no-user-group | --user-group | --no-user-group)
//         [-G G1,G2] [-p HASH | -p !] [-d HOME] [-o] -- NAME       (9 tolerated)
// A uid of fewer than four characters without system_user fails with
// "uid reserved" (kUidReserved).
[[nodiscard]] Result<Command> AddUserCommand(const std::string& name, const Options& options);
// usermod [-l NEW] [-g GROUP] [-G G1,G2 [-a]] [-p HASH | -p !] [-d HOME] -- NAME
[[nodiscard]] Result<Command> ChangeUserCommand(const std::string& name, const Options& options,
                                                EmptyGroups empty_groups = EmptyGroups::Keep);
// userdel [-r] [-f] -- NAME                                        (6 tolerated)
// account is the lookup of NAME. "-r" (remove the home and mail spool) is
// passed only for a home that is one of the personal areas: /home/NAME or
// R/homes/NAME below a drive root R (a directory named ".talvo-drive").
// Any other home (the shared /home of the rsync accounts, a home elsewhere,
// a home not lexically clean) keeps its directory, and so does an account
// the lookup does not know (userdel then has nothing to delete). A lookup
// failure other than "unknown user" fails the command: deleting blind could
// remove a directory nobody checked.
[[nodiscard]] Result<Command> DeleteUserCommand(const std::string& name, const Options& options,
                                                const Result<User>& account);
// groupadd [--gid GID] [-o] -- NAME                                (9 tolerated)
[[nodiscard]] Result<Command> AddGroupCommand(const std::string& name, const Options& options);
// groupdel [-f] -- NAME                                            (6 tolerated)
[[nodiscard]] Result<Command> DeleteGroupCommand(const std::string& name, const Options& options);

// Runs a built command (no lock of its own).
[[nodiscard]] Result<> RunCommand(const Command& command);

// The commands. The first form of each acquires the accounts lock, the
// second runs under the caller's (which must be the accounts domain's, else
// "not under the accounts lock").
[[nodiscard]] Result<> AddUser(const std::string& name, const std::vector<Option>& options = {});
[[nodiscard]] Result<> AddUser(const DomainLock& held, const std::string& name,
                               const std::vector<Option>& options = {});
[[nodiscard]] Result<> ChangeUser(const std::string& name, const std::vector<Option>& options = {});
[[nodiscard]] Result<> ChangeUser(const DomainLock& held, const std::string& name,
                                  const std::vector<Option>& options = {});
// Looks the account up (Lookup) under the lock, then runs userdel.
[[nodiscard]] Result<> DeleteUser(const std::string& name, const std::vector<Option>& options = {});
[[nodiscard]] Result<> DeleteUser(const DomainLock& held, const std::string& name,
                                  const std::vector<Option>& options = {});
[[nodiscard]] Result<> AddGroup(const std::string& name, const std::vector<Option>& options = {});
[[nodiscard]] Result<> AddGroup(const DomainLock& held, const std::string& name,
                                const std::vector<Option>& options = {});
[[nodiscard]] Result<> DeleteGroup(const std::string& name,
                                   const std::vector<Option>& options = {});
[[nodiscard]] Result<> DeleteGroup(const DomainLock& held, const std::string& name,
                                   const std::vector<Option>& options = {});

// ChangeUser with the password's hash, or with a locked password ("!") when
// the password is empty: an account never gets an empty password field.
[[nodiscard]] Result<> Passwd(const std::string& name, const std::string& password);
[[nodiscard]] Result<> Passwd(const DomainLock& held, const std::string& name,
                              const std::string& password);

// usermod -G GROUP -a -- NAME. group is a name or a decimal gid.
[[nodiscard]] Result<> AddIntoGroup(const std::string& name, const std::string& group);
[[nodiscard]] Result<> AddIntoGroup(const DomainLock& held, const std::string& name,
                                    const std::string& group);

// Takes the user out of one supplementary group (a name or a decimal gid):
// looks the user up (its error is returned) and its groups; a group that
// does not exist, or that the user is not in, runs nothing. Otherwise the
// supplementary list is replaced by the user's other groups. All of it under
// one hold of the lock, so a membership added meanwhile is not lost.
[[nodiscard]] Result<> DeleteFromGroup(const std::string& name, const std::string& group);
[[nodiscard]] Result<> DeleteFromGroup(const DomainLock& held, const std::string& name,
                                       const std::string& group);

}  // namespace vsk::accounts
