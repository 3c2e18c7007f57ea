// The account commands against the real shadow tools, on the sandbox's
// private /etc: what each command leaves in the account files.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/commands.h"
#include "accounts/yescrypt.h"
#include "base/log.h"
#include "base/process.h"
#include "tests/sandbox/sandbox.h"
#include "tests/testing/files.h"

namespace vsk::accounts {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  if (!text.empty() && text.back() == sep) out.push_back("");
  return out;
}

// The entry's fields, or nothing when the database does not hold it.
std::vector<std::string> Getent(const std::string& database, const std::string& key) {
  auto done = process::Run("/usr/bin/getent", {database, key});
  if (!done || !done->success()) return {};
  std::string line = done->output;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return Split(line, ':');
}

// The member list of a group line.
std::vector<std::string> Members(const std::string& group) {
  auto fields = Getent("group", group);
  if (fields.size() < 4 || fields[3].empty()) return {};
  return Split(fields[3], ',');
}

bool PasswordIs(const std::string& user, const std::string& password) {
  auto shadow = Getent("shadow", user);
  return shadow.size() > 1 && shadow[1].starts_with("$y$") &&
         Crypt(password, shadow[1]) == shadow[1];
}

int ExitOf(const std::string& program, const std::vector<std::string>& args, std::string* output) {
  auto done = process::Run(program, args);
  if (!done) return -1;
  *output = done->output;
  return done->exited() ? done->exit_code : -1;
}

class CommandsSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox::Require();
    for (auto [name, gid] :
         std::vector<std::pair<std::string, std::string>>{{"talvo-drive", "988"},
                                                          {"talvo-drive-no-samba", "985"},
                                                          {"talvo-drive-samba-admin", "987"}}) {
      auto added = AddGroup(name, {WithGroup(gid)});
      ASSERT_TRUE(added) << added.error();
    }
  }

  // An appliance user with a home that exists, as the user handler adds one.
  void AddApplianceUser(const std::string& name, const std::string& home,
                        std::vector<Option> extra = {}) {
    fs::create_directories(home);
    std::vector<Option> options = {WithGroup("988"), WithPasswordUnset(), WithHome(home)};
    options.insert(options.end(), extra.begin(), extra.end());
    auto added = AddUser(name, options);
    ASSERT_TRUE(added) << added.error();
    // userdel removes a home only when it is the user's own.
    auto user = Lookup(name);
    ASSERT_TRUE(user) << user.error();
    ASSERT_EQ(::chown(home.c_str(), static_cast<uid_t>(std::stoul(user->uid)),
                      static_cast<gid_t>(std::stoul(user->gid))),
              0);
  }
};

TEST_F(CommandsSandboxTest, AddUserAndTheToleratedRepeat) {
  auto added = AddUser("alice", {WithGroup("988"), WithGroups({"talvo-drive-no-samba"}),
                                 WithPassword("first"), WithHome("/srv/.talvo-drive/homes/alice")});
  ASSERT_TRUE(added) << added.error();
  auto passwd = Getent("passwd", "alice");
  ASSERT_EQ(passwd.size(), 7u);
  EXPECT_GE(std::stoi(passwd[2]), 1000);
  EXPECT_EQ(passwd[3], "988");
  EXPECT_EQ(passwd[5], "/srv/.talvo-drive/homes/alice");
  EXPECT_EQ(passwd[6], "/usr/sbin/nologin");
  EXPECT_TRUE(PasswordIs("alice", "first"));
  EXPECT_THAT(Members("talvo-drive-no-samba"), ::testing::ElementsAre("alice"));
  EXPECT_FALSE(fs::exists("/srv/.talvo-drive/homes/alice")) << "useradd made the home";
  // No group of the user's own name.
  EXPECT_TRUE(Getent("group", "alice").empty());

  // A second add of the name (exit status 9) succeeds and changes nothing.
  const std::string before = testing::FileText("/etc/shadow");
  auto again = AddUser("alice", {WithPassword("second"), WithShell("/bin/sh")});
  EXPECT_TRUE(again) << again.error();
  EXPECT_EQ(testing::FileText("/etc/shadow"), before);
  EXPECT_EQ(Getent("passwd", "alice")[6], "/usr/sbin/nologin");

  // A locked system account with a low uid.
  auto system = AddUser("talvo-drive-nfs", {WithUid("977"), WithSystemUser()});
  ASSERT_TRUE(system) << system.error();
  EXPECT_EQ(Getent("passwd", "talvo-drive-nfs")[2], "977");
  EXPECT_EQ(Getent("shadow", "talvo-drive-nfs")[1], "!");
}

TEST_F(CommandsSandboxTest, GroupsAddAndDeleteTolerateRepeats) {
  // An existing name is left as it is, whatever gid the second add asks for.
  auto again = AddGroup("talvo-drive", {WithGroup("1234")});
  EXPECT_TRUE(again) << again.error();
  EXPECT_EQ(Getent("group", "talvo-drive")[2], "988");

  ASSERT_TRUE(AddGroup("staff2"));
  EXPECT_FALSE(Getent("group", "staff2").empty());
  auto deleted = DeleteGroup("staff2");
  EXPECT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(Getent("group", "staff2").empty());
  // A missing group (exit status 6) counts as deleted, forced or not.
  EXPECT_TRUE(DeleteGroup("staff2"));
  EXPECT_TRUE(DeleteGroup("staff2", {WithForce()}));
}

TEST_F(CommandsSandboxTest, ChangeUserPasswdAndMemberships) {
  AddApplianceUser("bob", "/home/bob", {WithGroups({"talvo-drive-no-samba"})});

  auto changed = Passwd("bob", "new one");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(PasswordIs("bob", "new one"));
  // An empty password locks the account; the field is never left empty.
  ASSERT_TRUE(Passwd("bob", ""));
  EXPECT_EQ(Getent("shadow", "bob")[1], "!");

  ASSERT_TRUE(AddIntoGroup("bob", "talvo-drive-samba-admin"));
  EXPECT_THAT(Members("talvo-drive-samba-admin"), ::testing::ElementsAre("bob"));
  EXPECT_THAT(Members("talvo-drive-no-samba"), ::testing::ElementsAre("bob")) << "-a lost a group";

  // Out of a group by name, by gid; a missing group or a group bob is not
  // in runs nothing.
  ASSERT_TRUE(DeleteFromGroup("bob", "talvo-drive-samba-admin"));
  EXPECT_TRUE(Members("talvo-drive-samba-admin").empty());
  EXPECT_THAT(Members("talvo-drive-no-samba"), ::testing::ElementsAre("bob"));
  const std::string before = testing::FileText("/etc/group");
  EXPECT_TRUE(DeleteFromGroup("bob", "no-such-group"));
  EXPECT_TRUE(DeleteFromGroup("bob", "987"));
  EXPECT_EQ(testing::FileText("/etc/group"), before);
  // Leaving the last supplementary group.
  auto left = DeleteFromGroup("bob", "985");
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(Members("talvo-drive-no-samba").empty());
  auto missing = DeleteFromGroup("nosuch", "985");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kUnknownUser)) << missing.error();

  // Rename with a new home, as the user handler does.
  auto renamed = ChangeUser("bob", {WithName("robert"), WithGroups({"985"}),
                                    WithPassword("renamed"), WithHome("/home/robert")});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE(Getent("passwd", "bob").empty());
  EXPECT_EQ(Getent("passwd", "robert")[5], "/home/robert");
  EXPECT_TRUE(PasswordIs("robert", "renamed"));
  EXPECT_THAT(Members("talvo-drive-no-samba"), ::testing::ElementsAre("robert"));
}

TEST_F(CommandsSandboxTest, ToolFailuresCarryTheToolsOutput) {
  AddApplianceUser("alice", "/home/alice");
  auto nothing = ChangeUser("alice");
  ASSERT_FALSE(nothing);
  EXPECT_THAT(nothing.error().text(), StartsWith("usermod: no options"));
  auto unknown = Passwd("nosuch", "x");
  ASSERT_FALSE(unknown);
  // Exit status 6 is tolerated only where deleting.
  EXPECT_EQ(unknown.error().text(), "usermod: user 'nosuch' does not exist");
  EXPECT_TRUE(HasCode(unknown.error(), 6));
  auto taken = AddUser("carol", {WithUid("4321"), WithGroup("988")});
  ASSERT_TRUE(taken) << taken.error();
  auto duplicate = AddUser("dave", {WithUid("4321")});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text(), "useradd: UID 4321 is not unique");
  EXPECT_TRUE(Getent("passwd", "dave").empty());
}

TEST_F(CommandsSandboxTest, DeleteUserRemovesOnlyPersonalHomes) {
  struct Case {
    std::string label;
    std::string user;
    std::string home;
    std::vector<Option> extra;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"home under /home", "alice", "/home/alice", {}, true},
      {"personal drive", "bob", "/volume1/.srv/.talvo-drive/homes/bob", {}, true},
      {"rsync account on the shared /home",
       "rsync1",
       "/home",
       {WithShell("/usr/local/bin/rsync-shell"), WithSystemUser()},
       false},
      {"home elsewhere", "carol", "/srv/data", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AddApplianceUser(c.user, c.home, c.extra);
    std::ofstream(c.home + "/file." + c.user) << "data";
    auto deleted = DeleteUser(c.user, {WithForce()});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(Getent("passwd", c.user).empty());
    EXPECT_TRUE(Getent("shadow", c.user).empty());
    EXPECT_EQ(fs::exists(c.home), !c.removed);
  }
  EXPECT_TRUE(fs::exists("/home/file.rsync1"));
  // A missing user (exit status 6) counts as deleted.
  auto missing = DeleteUser("alice");
  EXPECT_TRUE(missing) << missing.error();
}

// Values that would change what a tool does are refused before any tool
// runs: the account files stay byte for byte.
TEST_F(CommandsSandboxTest, RefusalsRunNothing) {
  AddApplianceUser("alice", "/home/alice");
  const std::vector<std::string> files = {"/etc/passwd", "/etc/shadow", "/etc/group",
                                          "/etc/gshadow"};
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(testing::FileText(f));
  struct Case {
    std::string label;
    std::function<Result<>()> run;
  };
  const std::vector<Case> cases = {
      {"add user named like an option", [] { return AddUser("-o", {WithUid("0")}); }},
      {"add user into root's group by a comma",
       [] { return AddUser("eve", {WithGroups({"988,root"})}); }},
      {"add user with a home outside", [] { return AddUser("eve", {WithHome("/home/../root")}); }},
      {"add user with a reserved uid", [] { return AddUser("eve", {WithUid("0")}); }},
      {"rename to an option", [] { return ChangeUser("alice", {WithName("-u0")}); }},
      {"change the primary group to an option",
       [] { return ChangeUser("alice", {WithGroup("-o")}); }},
      {"delete -r", [] { return DeleteUser("-r"); }},
      {"delete a name with a slash", [] { return DeleteUser("../alice"); }},
      {"password of a bad name", [] { return Passwd("alice:x", "pw"); }},
      {"password with a NUL byte", [] { return Passwd("alice", std::string("ab\0cd", 5)); }},
      {"group by an option", [] { return AddIntoGroup("alice", "-r"); }},
      {"leave a group named like an option", [] { return DeleteFromGroup("alice", "--all"); }},
      {"add group with a gid that is not decimal",
       [] { return AddGroup("staff2", {WithGroup("0x10")}); }},
      {"delete a group named like an option", [] { return DeleteGroup("-f"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(c.run());
  }
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(testing::FileText(files[i]), before[i]) << files[i];
}

// The hash a tool is given never reaches the log, nor does the password.
TEST_F(CommandsSandboxTest, PasswordsStayOutOfTheLog) {
  const std::string path = "/tmp/accounts.log";
  ASSERT_TRUE(log::OpenFile(path));
  log::SetLevel(log::Level::Debug);
  AddApplianceUser("alice", "/home/alice");
  ASSERT_TRUE(AddUser("bob", {WithPassword("hunter2-first")}));
  ASSERT_TRUE(Passwd("alice", "hunter2-second"));
  log::Flush();
  const std::string text = testing::FileText(path);
  EXPECT_THAT(text, HasSubstr("-p *** -- bob"));
  EXPECT_THAT(text, HasSubstr("-p *** -- alice"));
  EXPECT_THAT(text, Not(HasSubstr("$y$")));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
}

// A command waits for the accounts lock; a holder runs its own commands
// through the overloads that take the lock.
TEST_F(CommandsSandboxTest, CommandsRunUnderTheAccountsLock) {
  auto held = DomainLock::Acquire(Domain::Accounts);
  ASSERT_TRUE(held) << held.error();
  std::thread waiting([] { EXPECT_TRUE(AddUser("waiter")); });
  auto own = AddUser(*held, "holder");
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE(Passwd(*held, "holder", "pw"));
  EXPECT_TRUE(PasswordIs("holder", "pw"));
  // Not a timing claim: while the lock is held the other add cannot have
  // run, however long we look.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Getent("passwd", "waiter").empty()) << "ran without the lock";
  { auto release = std::move(*held); }
  waiting.join();
  EXPECT_FALSE(Getent("passwd", "waiter").empty());
}

// Every kind of account change at once from 32 threads: none is lost, and
// the files stay consistent for the shadow suite's own checkers.
TEST_F(CommandsSandboxTest, ConcurrentChangesAllLand) {
  constexpr int kEach = 8;
  auto name = [](std::string_view kind, int i) { return fmt::format("{}{}", kind, i); };
  for (int i = 0; i < kEach; ++i) {
    AddApplianceUser(name("pw", i), "/home/" + name("pw", i));
    AddApplianceUser(name("del", i), "/home/" + name("del", i));
    AddApplianceUser(name("mem", i), "/home/" + name("mem", i),
                     {WithGroups({"talvo-drive-no-samba"})});
    fs::create_directories("/home/" + name("new", i));
  }
  // pwck counts a missing home as a bad entry: give the system's own
  // accounts theirs, so that its verdict is about the files.
  for (const auto& line : Split(testing::FileText("/etc/passwd"), '\n')) {
    auto fields = Split(line, ':');
    if (fields.size() == 7 && fields[5].starts_with("/") && fields[5] != "/nonexistent")
      fs::create_directories(fields[5]);
  }

  std::latch start(4 * kEach);
  std::vector<std::function<Result<>()>> changes;
  for (int i = 0; i < kEach; ++i) {
    changes.push_back([=] {
      return AddUser(name("new", i),
                     {WithGroup("988"), WithGroups({"talvo-drive-no-samba"}),
                      WithPassword(name("secret-new", i)), WithHome("/home/" + name("new", i))});
    });
    changes.push_back([=] { return Passwd(name("pw", i), name("secret-pw", i)); });
    changes.push_back([=] { return DeleteUser(name("del", i)); });
    changes.push_back([=] {
      return i % 2 ? AddIntoGroup(name("mem", i), "talvo-drive-samba-admin")
                   : DeleteFromGroup(name("mem", i), "talvo-drive-no-samba");
    });
  }
  std::vector<Result<>> results(changes.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < changes.size(); ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[t] = changes[t]();
    });
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t)
    EXPECT_TRUE(results[t]) << "change " << t << ": " << results[t].error();

  const auto no_samba = Members("talvo-drive-no-samba");
  const auto admins = Members("talvo-drive-samba-admin");
  auto has = [](const std::vector<std::string>& list, const std::string& n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  for (int i = 0; i < kEach; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Getent("passwd", name("new", i)).size(), 7u);
    EXPECT_TRUE(PasswordIs(name("new", i), name("secret-new", i)));
    EXPECT_TRUE(has(no_samba, name("new", i)));
    EXPECT_TRUE(PasswordIs(name("pw", i), name("secret-pw", i)));
    EXPECT_TRUE(Getent("passwd", name("del", i)).empty());
    EXPECT_TRUE(Getent("shadow", name("del", i)).empty());
    EXPECT_FALSE(fs::exists("/home/" + name("del", i)));
    // Odd ones joined the admins and kept no-samba; even ones left it.
    EXPECT_EQ(has(admins, name("mem", i)), i % 2 == 1);
    EXPECT_EQ(has(no_samba, name("mem", i)), i % 2 == 1);
  }
  std::string output;
  EXPECT_EQ(ExitOf("/usr/sbin/pwck", {"-r"}, &output), 0) << output;
  EXPECT_EQ(ExitOf("/usr/sbin/grpck", {"-r"}, &output), 0) << output;
}

}  // namespace
}  // namespace vsk::accounts
