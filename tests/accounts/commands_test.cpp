// Argument vectors of the account commands and the password hash, without
// running any tool.
#include "accounts/commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/yescrypt.h"

namespace vsk::accounts {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands for the password's hash in an expected vector.
constexpr char kHash[] = "<hash>";
// Every hashing case hashes this password; Normalised checks each "$y$" argument against it, so a
// builder that hashed any other text fails there.
constexpr char kPassword[] = "s3cret pass";

// The personal-drive home used by the user-handler cases, and by the delete cases as the home that
// earns -r on the default root.
const std::string kLayoutHome = "/srv/.talvo-drive/homes/alice";

// Stands in for the lookup result DeleteUserCommand receives. Only username and home_dir vary,
// with uid and gid fixed at 1000 and 988, so in the delete tests the home alone decides whether -r
// appears.
User Account(std::string name, std::string home) {
  return User{.username = std::move(name),
              .uid = "1000",
              .gid = "988",
              .name = "",
              .home_dir = std::move(home)};
}

// The vector with every hash of kPassword replaced by kHash, after checking
// that it is one and that exactly those arguments are masked.
std::vector<std::string> Normalised(const Command& command) {
  // A copy, so that the command's own args stay untouched for the masked_args comparison below.
  std::vector<std::string> args = command.args;
  std::vector<size_t> hashes;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only arguments starting with "$y$" count as hashes; the literal "!" of a locked password
    // passes through, which is why those cases expect "!" itself.
    if (!args[i].starts_with("$y$")) continue;
    // The salt is random on every run, so the hash text cannot be compared directly; re-hashing
    // kPassword with the argument as the setting must reproduce it.
    EXPECT_EQ(Crypt(kPassword, args[i]), args[i]) << "argument " << i << " is not the hash";
    args[i] = kHash;
    hashes.push_back(i);
  }
  // masked_args must name exactly the hash positions, in order: for the password-only add the hash
  // is at index 5, so it must be {5}; a command without a password must mask nothing.
  EXPECT_EQ(command.masked_args, hashes);
  return args;
}

// One builder and everything it must yield: the program, the argument vector after Normalised, and
// the tolerated exit statuses.
struct VectorCase {
  std::string label;
  std::function<Result<Command>()> build;
  std::string program;
  std::vector<std::string> args;
  // Exit statuses the command accepts as success: 9 for the adds, 6 for the deletes, none for
  // usermod.
  std::vector<int> tolerated;
};

// ElementsAreArray compares position by position, so each expected vector fixes the argument order
// as well as its content; every one ends with "--" and the account name.
TEST(CommandsTest, ArgumentVectors) {
  const std::vector<VectorCase> cases = {
      {"add user with a password only",
       [] { return AddUserCommand("alice", ApplyOptions({WithPassword(kPassword)})); },
       kUseradd,
       {"--no-create-home", "-s", "/usr/sbin/nologin", "--no-user-group", "-p", kHash, "--",
        "alice"},
       {9}},
      {"add user as the user handler does",
       [] {
         return AddUserCommand("alice",
                               ApplyOptions({WithGroup("988"), WithGroups({"talvo-drive-no-samba"}),
                                             WithPassword(kPassword), WithHome(kLayoutHome)}));
       },
       kUseradd,
       {"--no-create-home", "-s", "/usr/sbin/nologin", "-g", "988", "--no-user-group", "-G",
        "talvo-drive-no-samba", "-p", kHash, "-d", kLayoutHome, "--", "alice"},
       {9}},
      {"add rsync account",
       [] {
         return AddUserCommand(
             "backup1",
             ApplyOptions({WithGroup("988"), WithGroups({"talvo-drive-ssh"}),
                           WithShell("/usr/local/bin/rsync-shell"), WithPassword(kPassword),
                           WithSystemUser(), WithHome("/home")}));
       },
       kUseradd,
       {"--no-create-home", "-s", "/usr/local/bin/rsync-shell", "-r", "-g", "988",
        "--no-user-group", "-G", "talvo-drive-ssh", "-p", kHash, "-d", "/home", "--", "backup1"},
       {9}},
      {"add system user with a low uid",
       [] {
         return AddUserCommand("talvo-drive-nfs", ApplyOptions({WithUid("977"), WithSystemUser()}));
       },
       kUseradd,
       {"--no-create-home", "-s", "/usr/sbin/nologin", "-u", "977", "-r", "--no-user-group", "--",
        "talvo-drive-nfs"},
       {9}},
      {"add user with a four-digit uid, locked, several groups",
       [] {
         return AddUserCommand("bob",
                               ApplyOptions({WithUid("1001"), WithPasswordUnset(),
                                             WithGroups({"985", "talvo-drive-samba-admin"})}));
       },
       kUseradd,
       {"--no-create-home", "-s", "/usr/sbin/nologin", "-u", "1001", "--no-user-group", "-G",
        "985,talvo-drive-samba-admin", "-p", "!", "--", "bob"},
       {9}},
      {"add user with the fields no option sets",
       [] {
         // Options is filled in directly, since no With option sets these fields: same_group_name
         // turns --no-user-group into --user-group, and duplicate adds -o.
         Options o;
         o.same_group_name = true;
         o.duplicate = true;
         return AddUserCommand("carol", o);
       },
       kUseradd,
       {"--no-create-home", "-s", "/usr/sbin/nologin", "--user-group", "-o", "--", "carol"},
       {9}},
      {"change user with nothing set",
       [] { return ChangeUserCommand("alice", ApplyOptions({})); },
       kUsermod,
       {"--", "alice"},
       {}},
      {"rename as the user handler does",
       [] {
         return ChangeUserCommand(
             "alice",
             ApplyOptions({WithName("alicia"), WithGroups({"985", "986"}), WithPassword(kPassword),
                           WithHome("/srv/.talvo-drive/homes/alicia")}));
       },
       kUsermod,
       {"-l", "alicia", "-G", "985,986", "-p", kHash, "-d", "/srv/.talvo-drive/homes/alicia", "--",
        "alice"},
       {}},
      {"appended groups put -a right after the list",
       [] {
         // WithGroupsAppended is given first, yet -a follows the -G list: the order of the options
         // does not decide the order of the arguments.
         return ChangeUserCommand(
             "alice", ApplyOptions({WithGroupsAppended(), WithGroup("988"), WithGroups({"987"})}));
       },
       kUsermod,
       {"-g", "988", "-G", "987", "-a", "--", "alice"},
       {}},
      {"append without groups passes no -a",
       [] {
         // Appending with no group list produces no -a at all, and the unset password becomes the
         // literal "!".
         return ChangeUserCommand("alice",
                                  ApplyOptions({WithGroupsAppended(), WithPasswordUnset()}));
       },
       kUsermod,
       {"-p", "!", "--", "alice"},
       {}},
      {"a password wins over the locked one",
       [] {
         // With both password options, the hash wins even though the unset option comes first.
         return ChangeUserCommand("alice",
                                  ApplyOptions({WithPasswordUnset(), WithPassword(kPassword)}));
       },
       kUsermod,
       {"-p", kHash, "--", "alice"},
       {}},
      {"an emptied group list clears the groups",
       [] { return ChangeUserCommand("alice", ApplyOptions({}), EmptyGroups::Clear); },
       kUsermod,
       {"-G", "", "--", "alice"},
       {}},
      {"add group with a gid",
       [] { return AddGroupCommand("talvo-drive-ssh", ApplyOptions({WithGroup("971")})); },
       kGroupadd,
       {"--gid", "971", "--", "talvo-drive-ssh"},
       {9}},
      {"add group, duplicate id",
       [] {
         // For groupadd, duplicate also maps to -o, ahead of the "--".
         Options o;
         o.duplicate = true;
         return AddGroupCommand("staff2", o);
       },
       kGroupadd,
       {"-o", "--", "staff2"},
       {9}},
      {"delete group",
       [] { return DeleteGroupCommand("staff2", ApplyOptions({})); },
       kGroupdel,
       {"--", "staff2"},
       {6}},
      {"delete group, forced",
       [] { return DeleteGroupCommand("staff2", ApplyOptions({WithForce()})); },
       kGroupdel,
       {"-f", "--", "staff2"},
       {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto command = c.build();
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->program, c.program);
    // Normalised runs its hash and mask checks for every case, including those without a password,
    // where masked_args must come out empty.
    EXPECT_THAT(Normalised(*command), ElementsAreArray(c.args));
    EXPECT_EQ(command->tolerated, c.tolerated);
  }
}

// Which homes userdel may remove (-r), from the account's lookup.
TEST(CommandsTest, DeleteUserRemovesOnlyPersonalHomes) {
  struct Case {
    std::string label;
    std::string home;
    bool remove;
  };
  // -r appears only for /home/alice and the drive homes path named after the user. Any other path
  // misses out: a shared or foreign home, a path that is not absolute, one with a trailing slash,
  // or one that is not lexically clean.
  const std::vector<Case> cases = {
      {"home under /home", "/home/alice", true},
      {"personal drive of the default root", kLayoutHome, true},
      {"personal drive on a volume", "/volume1/.srv/.talvo-drive/homes/alice", true},
      {"shared home of the rsync accounts", "/home", false},
      {"another user's home", "/home/bob", false},
      {"nested below /home", "/home/x/alice", false},
      {"homes area itself", "/srv/.talvo-drive/homes", false},
      {"shared drive", "/srv/.talvo-drive/alice", false},
      {"homes outside a drive root", "/volume1/homes/alice", false},
      {"drive root's snapshot area", "/srv/.talvo-drive/.snapshot/homes/alice", false},
      {"system directory", "/etc", false},
      {"root directory", "/", false},
      {"not lexically clean", "/home/../home/alice", false},
      {"climbing out", "/home/alice/..", false},
      {"trailing slash", "/home/alice/", false},
      {"relative", "home/alice", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The name given and the looked-up account are both alice, so "/home/bob" shows that the home
    // must match the name being deleted.
    auto command = DeleteUserCommand("alice", ApplyOptions({}), Account("alice", c.home));
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->program, kUserdel);
    // Status 6 is tolerated whatever the home, so deleting a missing user counts as done.
    EXPECT_EQ(command->tolerated, std::vector<int>{6});
    if (c.remove)
      EXPECT_THAT(command->args, ElementsAreArray({"-r", "--", "alice"}));
    else
      EXPECT_THAT(command->args, ElementsAreArray({"--", "alice"}));
  }
}

// The third argument is the lookup outcome; which error it carries decides whether userdel runs at
// all.
TEST(CommandsTest, DeleteUserLookupOutcomes) {
  {
    SCOPED_TRACE("forced");
    auto command =
        DeleteUserCommand("alice", ApplyOptions({WithForce()}), Account("alice", "/home/alice"));
    ASSERT_TRUE(command) << command.error();
    // Forcing adds -f after the -r that the home already earned.
    EXPECT_THAT(command->args, ElementsAreArray({"-r", "-f", "--", "alice"}));
  }
  {
    SCOPED_TRACE("unknown user: userdel runs, removing nothing");
    // An unknown user still yields a command, with no -r because there is no home to judge;
    // userdel then reports the missing user with the tolerated status 6.
    Result<User> unknown = fail(Error(kUnknownUser).wrap("user alice"));
    auto command = DeleteUserCommand("alice", ApplyOptions({}), unknown);
    ASSERT_TRUE(command) << command.error();
    EXPECT_THAT(command->args, ElementsAreArray({"--", "alice"}));
  }
  {
    SCOPED_TRACE("lookup failed otherwise: nothing runs");
    // Any other lookup error stops the build, and "look up user alice: " is prefixed to the
    // lookup's own text.
    Result<User> broken = fail(Error::from_errno("user alice", EIO));
    auto command = DeleteUserCommand("alice", ApplyOptions({}), broken);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().text(), "look up user alice: user alice: input/output error");
  }
}

TEST(CommandsTest, RefusedValues) {
  struct Case {
    std::string label;
    std::function<Result<Command>()> build;
    std::string error;
  };
  // A good lookup, so that the delete case can fail only on the name.
  const Result<User> alice = Account("alice", "/home/alice");
  const std::vector<Case> cases = {
      {"user name like an option", [] { return AddUserCommand("-r", {}); },
       R"(invalid user name "-r")"},
      {"upper-case user name", [] { return AddUserCommand("Alice", {}); },
       R"(invalid user name "Alice")"},
      {"user name with a colon", [] { return ChangeUserCommand("a:b", {}); },
       R"(invalid user name "a:b")"},
      {"user name with a line end", [&] { return DeleteUserCommand("a\nb", {}, alice); },
       R"(invalid user name "a\nb")"},
      {"empty user name", [] { return AddUserCommand("", {}); }, R"(invalid user name "")"},
      {"user name of 33 characters", [] { return AddUserCommand(std::string(33, 'a'), {}); },
       fmt::format(R"(invalid user name "{}")", std::string(33, 'a'))},
      {"new name", [] { return ChangeUserCommand("alice", ApplyOptions({WithName("--help")})); },
       R"(invalid user name "--help")"},
      {"supplementary group smuggling a second one",
       [] { return AddUserCommand("alice", ApplyOptions({WithGroups({"985,root"})})); },
       R"(invalid group name "985,root")"},
      {"primary group like an option",
       [] { return ChangeUserCommand("alice", ApplyOptions({WithGroup("-o")})); },
       R"(invalid group name "-o")"},
      {"group name", [] { return AddGroupCommand("Staff", {}); }, R"(invalid group name "Staff")"},
      {"group to delete", [] { return DeleteGroupCommand("-f", {}); },
       R"(invalid group name "-f")"},
      {"gid not decimal",
       [] { return AddGroupCommand("staff", ApplyOptions({WithGroup("0x3e8")})); },
       R"(invalid gid "0x3e8")"},
      {"uid not decimal", [] { return AddUserCommand("alice", ApplyOptions({WithUid("-1")})); },
       R"(invalid uid "-1")"},
      {"reserved uid", [] { return AddUserCommand("alice", ApplyOptions({WithUid("977")})); },
       "uid reserved"},
      {"relative home",
       [] { return AddUserCommand("alice", ApplyOptions({WithHome("home/alice")})); },
       R"(home: invalid path "home/alice": not absolute)"},
      {"home climbing out",
       [] { return ChangeUserCommand("alice", ApplyOptions({WithHome("/home/../etc")})); },
       R"(home: invalid path "/home/../etc": not clean)"},
      {"relative shell", [] { return AddUserCommand("alice", ApplyOptions({WithShell("sh")})); },
       R"(shell: invalid path "sh": not absolute)"},
      {"password with a NUL byte",
       [] {
         return ChangeUserCommand("alice", ApplyOptions({WithPassword(std::string("ab\0cd", 5))}));
       },
       "hash password: password holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto command = c.build();
    // The streamed message runs only if the assertion fails, that is when a command was built, so
    // dereferencing command there is sound and shows the vector that slipped through.
    ASSERT_FALSE(command) << fmt::format("{}", fmt::join(command->args, " "));
    EXPECT_EQ(command.error().text(), c.error);
  }
  // The refusal carries the kUidReserved code as well as its text. The same uid 977 is accepted in
  // the system-user vector case, so the reservation applies only without WithSystemUser.
  EXPECT_TRUE(Is(AddUserCommand("alice", ApplyOptions({WithUid("977")})).error(), kUidReserved));
}

TEST(YescryptTest, HashesThatCryptVerifies) {
  // Two hashes of the same password, to show below that the salts differ.
  auto first = Yescrypt(kPassword);
  auto second = Yescrypt(kPassword);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  for (const std::string& hash : {*first, *second}) {
    SCOPED_TRACE(hash);
    EXPECT_THAT(hash, StartsWith("$y$j9T$"));
    // "$y$j9T$" salt "$" hash: a salt from 16 random bytes is 22 characters.
    const size_t salt_end = hash.find('$', 7);
    ASSERT_NE(salt_end, std::string::npos);
    // 16 bytes are 128 bits; at 6 bits per character that rounds up to 22 characters.
    EXPECT_EQ(salt_end - 7, 22u);
    EXPECT_EQ(Crypt(kPassword, hash), hash);
    // A one-letter change to the password must not verify.
    EXPECT_NE(Crypt("s3cret pasS", hash), hash);
  }
  // Everything up to the last '$' is the prefix plus the salt, so equal heads would mean the salt
  // repeated between calls.
  EXPECT_NE(first->substr(0, first->rfind('$')), second->substr(0, second->rfind('$')))
      << "salts repeat";
}

// Crypt reports failure as an empty string rather than an error, so the comparisons in Normalised
// and PasswordIs can never match on a failed call.
TEST(YescryptTest, CryptWithoutAnswerIsEmpty) {
  EXPECT_EQ(Crypt(kPassword, "$y$"), "");
  EXPECT_EQ(Crypt(kPassword, "$unknown$salt"), "");
  EXPECT_EQ(Crypt(std::string(1000, 'x'), "$y$j9T$NY6Kxx9VcIvwImDsuba2G0"), "");
}

TEST(YescryptTest, ConcurrentCallsKeepTheirOwnResults) {
  constexpr int kThreads = 8;
  std::vector<std::string> hashes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto hash = Yescrypt(fmt::format("password {}", i));
      // A failed hash leaves the slot empty, which then fails the Crypt check below.
      if (hash) hashes[i] = *hash;
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    // Each hash must verify against its own thread's password, so a result that ended up in the
    // wrong thread's slot would fail here.
    EXPECT_EQ(Crypt(fmt::format("password {}", i), hashes[i]), hashes[i]);
    distinct.insert(hashes[i]);
  }
  // Eight different passwords with fresh salts must give eight different hashes.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace vsk::accounts
