// Backup, restore, rollback and the lookups on the sandbox's private /etc,
// next to the real shadow tools: after a restore the system still reads its
// account database (id, getent, useradd) and the shadow suite's own checkers
// find nothing wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/backup.h"
#include "accounts/lookup.h"
#include "base/process.h"
#include "tests/sandbox/sandbox.h"
#include "tests/testing/files.h"

namespace vsk::accounts {
namespace {

using testing::ReadFile;

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Stored as the tools take it; never checked against a password here.
constexpr char kHash[] =
    "$y$j9T$abcdefghijklmnopqrstu0$Sx6aW2yVb3K0m1r0qBfS7d3Tq2bQfQ8x0u9eJ5n2k4C";
// A second stored value for alice; the usermod before the restore switches her to it, so the
// ByName comparison afterwards shows whether her backed-up shadow line came back.
constexpr char kOtherHash[] =
    "$y$j9T$zyxwvutsrqponmlkjihgf0$Qq7m4Hn8f8b9Cw3o0xYt1Vq3h2eJ3w9z5v2Q0p1r6A8";

// The paths Snapshot reads; the restore test also compares each one's "-" copy with the content it
// had just before the restore.
const std::vector<std::string> kFiles = {"/etc/passwd", "/etc/shadow", "/etc/group",
                                         "/etc/gshadow"};

// The four account files (and, with copies, their "-" copies).
std::map<std::string, std::optional<std::string>> Snapshot(bool with_copies) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& path : kFiles) {
    out[path] = ReadFile(path);
    if (with_copies) out[path + "-"] = ReadFile(path + "-");
  }
  return out;
}

// Only a failure to run the tool counts here, as a nonfatal failure; a nonzero exit is left to the
// caller. A default Completed comes back so callers can still read its fields.
process::Completed RunTool(const std::string& tool, const std::vector<std::string>& args) {
  auto done = process::Run(tool, args);
  EXPECT_TRUE(done) << tool << ": " << done.error();
  return done ? *done : process::Completed{};
}

// The fatal assertion only leaves this helper. SetUp wraps its callers in ASSERT_NO_FATAL_FAILURE
// to stop there, while a test body that calls MustRun directly goes on after a failure.
void MustRun(const std::string& tool, const std::vector<std::string>& args) {
  auto done = RunTool(tool, args);
  ASSERT_TRUE(done.success()) << tool << " " << ::testing::PrintToString(args) << ": "
                              << done.status() << ": " << done.output;
}

// Splits on whitespace into a set, so neither order nor repeats in the output of id -Gn matter:
// "talvo-drive talvo-drive-samba-admin\n" gives those two names.
std::set<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

class AccountFilesSandboxTest : public ::testing::Test {
 protected:
  // Require comes first. The baseline must be clean before the appliance accounts are added, so
  // any complaint from pwck or grpck later comes from what the tests did.
  void SetUp() override {
    sandbox::Require();
    ASSERT_NO_FATAL_FAILURE(CleanBaseline());
    ASSERT_NO_FATAL_FAILURE(MakeAppliance());
  }

  // pwck also reports home directories and shells that do not exist; the
  // host's copy of /etc names some (/var/spool/lpd ...). They are made here
  // so that any complaint left is about the files themselves.
  void CleanBaseline() {
    // The output is parsed whatever the exit code, since a failing pwck is exactly the case that
    // lists the missing directories.
    auto done = RunTool("/usr/sbin/pwck", {"-r"});
    std::istringstream in(done.output);
    for (std::string line; std::getline(in, line);) {
      // Returns the text between the marker and the next quote. For "... directory
      // '/var/spool/lpd' ..." and marker "directory '" it gives "/var/spool/lpd". With no closing
      // quote the length is npos minus start, so the rest of the line is taken.
      auto quoted = [&](std::string_view after) -> std::string {
        size_t at = line.find(after);
        if (at == std::string::npos) return "";
        size_t start = at + after.size();
        return line.substr(start, line.find('\'', start) - start);
      };
      // An empty result means the line names no directory and is skipped.
      if (auto dir = quoted("directory '"); !dir.empty()) std::filesystem::create_directories(dir);
    }
    // Both checkers are rerun and must now exit 0, or the fixture stops before any account is
    // made.
    ASSERT_EQ(RunTool("/usr/sbin/pwck", {"-r"}).exit_code, 0) << "baseline not clean";
    ASSERT_EQ(RunTool("/usr/sbin/grpck", {"-r"}).exit_code, 0) << "baseline not clean";
  }

  // The managed groups, an administrator alice, carol without Samba and
  // personal drive, the rsync account bob, each made as the account commands
  // make them.
  void MakeAppliance() {
    // bob's login shell has to exist and be executable or pwck reports it; the script itself only
    // exits 1.
    std::filesystem::create_directories("/usr/local/bin");
    {
      std::ofstream shell("/usr/local/bin/rsync-shell");
      shell << "#!/bin/sh\nexit 1\n";
    }
    ASSERT_EQ(::chmod("/usr/local/bin/rsync-shell", 0755), 0);
    // dave and erin get their homes here too, since the tests add them later with these home
    // directories.
    for (const char* home : {"/home/alice", "/home/bob", "/home/carol", "/home/dave", "/home/erin"})
      std::filesystem::create_directories(home);

    // These gids are the ones the later expectations name, for example 987 in the Lookups test and
    // 985 for erin.
    MustRun("/usr/sbin/groupadd", {"--gid", "985", "talvo-drive-no-samba"});
    MustRun("/usr/sbin/groupadd", {"--gid", "986", "talvo-drive-no-policy"});
    MustRun("/usr/sbin/groupadd", {"--gid", "987", "talvo-drive-samba-admin"});
    MustRun("/usr/sbin/groupadd", {"--gid", "988", "talvo-drive"});
    MustRun("/usr/sbin/groupadd", {"--gid", "971", "talvo-drive-ssh"});
    // --no-user-group keeps useradd from making a per-user group. alice's primary group is 988 and
    // her only supplementary group is 987, so the backup reads her with Samba, policy and
    // administrator.
    MustRun("/usr/sbin/useradd",
            {"--no-create-home", "-s", "/usr/sbin/nologin", "-u", "1001", "-g", "988",
             "--no-user-group", "-G", "987", "-p", kHash, "-d", "/home/alice", "-c",
             "Alice Liddell,,,", "alice"});
    // Membership in 985 and 986 is what makes the backup read carol with neither Samba nor policy.
    MustRun("/usr/sbin/useradd", {"--no-create-home", "-s", "/usr/sbin/nologin", "-u", "1002",
                                  "-g", "988", "--no-user-group", "-G", "985,986", "-p", kHash,
                                  "-d", "/home/carol", "carol"});
    // -r without -u lets useradd pick a system uid. The home is /home itself and the only
    // supplementary group is talvo-drive-ssh.
    MustRun("/usr/sbin/useradd",
            {"--no-create-home", "-s", "/usr/local/bin/rsync-shell", "-r", "-g", "988",
             "--no-user-group", "-G", "talvo-drive-ssh", "-p", kHash, "-d", "/home", "bob"});
  }

  // Keying by user name and comparing whole debug strings checks every field of every user while
  // ignoring the order the users are listed in.
  static std::map<std::string, std::string> ByName(const pb::Config& config) {
    std::map<std::string, std::string> out;
    for (const auto& u : config.linux_config().linux_user())
      out[u.username()] = u.ShortDebugString();
    return out;
  }

  // Nonfatal, so a failure of pwck still lets grpck run and report its own output.
  static void ExpectChecksPass() {
    auto pwck = RunTool("/usr/sbin/pwck", {"-r"});
    EXPECT_EQ(pwck.exit_code, 0) << pwck.output;
    auto grpck = RunTool("/usr/sbin/grpck", {"-r"});
    EXPECT_EQ(grpck.exit_code, 0) << grpck.output;
  }
};

TEST_F(AccountFilesSandboxTest, RestoreBringsBackTheBackedUpAccounts) {
  // Taken from the live /etc right after SetUp, with alice, carol and bob as the shadow tools made
  // them.
  auto backup = CreateBackup();
  ASSERT_TRUE(backup) << backup.error();
  struct Want {
    const char* name;
    bool samba, policy, admin;
    const char* shell;
  };
  // The copy of the host's /etc may bring managed users of its own.
  const Want wants[] = {{"alice", true, true, true, "/usr/sbin/nologin"},
                        {"carol", false, false, false, "/usr/sbin/nologin"},
                        {"bob", false, false, false, "/usr/local/bin/rsync-shell"}};
  // The last user with a matching name wins. A missing user ends the test at the ASSERT_NE below.
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    const pb::LinuxUser* user = nullptr;
    for (const auto& u : backup->linux_config().linux_user())
      if (u.username() == w.name) user = &u;
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->permission().has_samba(), w.samba);
    EXPECT_EQ(user->permission().has_policy(), w.policy);
    EXPECT_EQ(user->permission().has_samba_admin(), w.admin);
    EXPECT_EQ(user->shell_path(), w.shell);
    // The password message holds the whole shadow line, so it starts with the name, the stored
    // hash and a colon.
    EXPECT_THAT(user->password().password(),
                ::testing::StartsWith(std::string(w.name) + ":" + kHash + ":"));
  }

  // Then things change through the shadow tools: carol goes, dave comes,
  // alice gets another password, and the administrator group goes
  // altogether (the restore brings it back in group and gshadow alike).
  MustRun("/usr/sbin/userdel", {"carol"});
  // dave, uid 1003, is not in the backup, so the restore has to remove him.
  MustRun("/usr/sbin/useradd", {"--no-create-home", "-s", "/usr/sbin/nologin", "-u", "1003", "-g",
                                "988", "--no-user-group", "-d", "/home/dave", "dave"});
  // -G "" drops all of alice's supplementary groups while -p gives her the other stored value.
  MustRun("/usr/sbin/usermod", {"-G", "", "-p", kOtherHash, "alice"});
  MustRun("/usr/sbin/groupdel", {"talvo-drive-samba-admin"});
  // The files as the restore finds them; the restore is expected to leave exactly these in the "-"
  // copies.
  const auto before = Snapshot(false);

  auto done = Restore(*backup);
  ASSERT_TRUE(done) << done.error();

  // Each copy must equal the pre-restore file, and an absent file must stay absent as its copy.
  for (const auto& path : kFiles) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ReadFile(path + "-"), before.at(path));
  }
  // A fresh backup of the restored files must read the same users as the first one, field for
  // field.
  auto again = CreateBackup();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(ByName(*again), ByName(*backup));

  // The system reads the result like any account database.
  EXPECT_EQ(RunTool("/usr/bin/getent", {"passwd", "alice"}).output,
            "alice:x:1001:988:Alice Liddell,,,:/home/alice:/usr/sbin/nologin\n");
  // getent exits with 2 when a key is not found, so dave is gone from passwd.
  EXPECT_EQ(RunTool("/usr/bin/getent", {"passwd", "dave"}).exit_code, 2);
  // The removed administrator group is rebuilt in gshadow with password "!" and alice as its only
  // member.
  EXPECT_EQ(RunTool("/usr/bin/getent", {"gshadow", "talvo-drive-samba-admin"}).output,
            "talvo-drive-samba-admin:!::alice\n");
  struct Groups {
    const char* user;
    std::set<std::string> groups;
  };
  // bob ends up in no-samba and no-policy although useradd put him only in talvo-drive-ssh, which
  // matches the backed-up flags. carol, deleted before the restore, comes back with her groups.
  const Groups groups[] = {
      {"alice", {"talvo-drive", "talvo-drive-samba-admin"}},
      {"carol", {"talvo-drive", "talvo-drive-no-samba", "talvo-drive-no-policy"}},
      {"bob",
       {"talvo-drive", "talvo-drive-no-samba", "talvo-drive-no-policy", "talvo-drive-ssh"}},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g.user);
    // id -Gn lists the primary group name together with the supplementary ones.
    auto id = RunTool("/usr/bin/id", {"-Gn", g.user});
    EXPECT_TRUE(id.success()) << id.output;
    EXPECT_EQ(Words(id.output), g.groups);
  }
  ExpectChecksPass();

  // And the shadow tools go on working on it.
  MustRun("/usr/sbin/useradd", {"--no-create-home", "-s", "/usr/sbin/nologin", "-u", "1004", "-g",
                                "988", "--no-user-group", "-G", "985", "-d", "/home/erin", "erin"});
  // erin, added after the restore with -G 985, shows that useradd can still rewrite the rebuilt
  // group files.
  EXPECT_EQ(Words(RunTool("/usr/bin/id", {"-Gn", "erin"}).output),
            (std::set<std::string>{"talvo-drive", "talvo-drive-no-samba"}));
  ExpectChecksPass();
}

TEST_F(AccountFilesSandboxTest, RollbackUndoesTheRestore) {
  // This object takes the backup that the later restore works from.
  LinuxBackup linux;
  auto backed_up = linux.Backup();
  ASSERT_TRUE(backed_up) << backed_up.error();
  MustRun("/usr/sbin/userdel", {"carol"});
  MustRun("/usr/sbin/useradd", {"--no-create-home", "-s", "/usr/sbin/nologin", "-u", "1003", "-g",
                                "988", "--no-user-group", "-G", "986", "-d", "/home/dave", "dave"});
  // The state after carol goes and dave comes, which the rollback must bring back exactly.
  const auto before = Snapshot(false);

  // A separate object gets the first one's data, so the restore and rollback below act through an
  // object that has never taken its own backup.
  LinuxBackup restoring;
  restoring.Set(linux.Get());
  auto done = restoring.Restore();
  ASSERT_TRUE(done) << done.error();
  // The restore must change the files; otherwise the equality after the rollback would prove
  // nothing.
  ASSERT_NE(Snapshot(false), before);

  restoring.Rollback();
  EXPECT_EQ(Snapshot(false), before);
  // After the rollback dave exists again and carol is absent again, as before the restore.
  EXPECT_TRUE(RunTool("/usr/bin/getent", {"passwd", "dave"}).success());
  EXPECT_EQ(RunTool("/usr/bin/getent", {"passwd", "carol"}).exit_code, 2);
  ExpectChecksPass();
}

TEST_F(AccountFilesSandboxTest, AnyBadEntryRejectsTheWholeRestore) {
  // A system account whose uid a restored rsync account could take.
  MustRun("/usr/sbin/useradd", {"--no-create-home", "-r", "-u", "150", "svcacct"});
  auto good = CreateBackup();
  ASSERT_TRUE(good) << good.error();
  // Finds a user by name in a mutable config. When the name is missing it records a failure and
  // returns a freshly added user, so the change lambda still has something to write to.
  auto user = [&](pb::Config& c, const std::string& name) -> pb::LinuxUser& {
    for (auto& u : *c.mutable_linux_config()->mutable_linux_user())
      if (u.username() == name) return u;
    ADD_FAILURE() << "no " << name;
    return *c.mutable_linux_config()->add_linux_user();
  };

  struct Case {
    const char* label;
    std::function<void(pb::Config&)> change;
    const char* error;
  };
  // Each case breaks one thing in a copy of the good backup. The expected text is matched as a
  // substring after "invalid backup: ", so some cases give only the start of the message.
  const Case cases[] = {
      {"capital in name", [&](auto& c) { user(c, "alice").set_username("Alice"); },
       R"(user "Alice": invalid user name)"},
      {"line feed in name",
       [&](auto& c) { user(c, "alice").set_username("alice\nroot:x:0:0::/root:/bin/sh"); },
       R"(user "alice\nroot:x:0:0::/root:/bin/sh": invalid user name)"},
      {"uid 0", [&](auto& c) { user(c, "alice").mutable_permission()->set_uid("0"); },
       R"(user "alice": uid 0 is not an appliance user id)"},
      {"system uid", [&](auto& c) { user(c, "alice").mutable_permission()->set_uid("999"); },
       R"(user "alice": uid 999 is not an appliance user id)"},
      {"nobody's uid", [&](auto& c) { user(c, "alice").mutable_permission()->set_uid("65534"); },
       R"(user "alice": uid 65534 is not an appliance user id)"},
      {"hexadecimal uid", [&](auto& c) { user(c, "alice").mutable_permission()->set_uid("0x3e9"); },
       R"(user "alice": uid "0x3e9" is not a decimal id)"},
      {"empty uid", [&](auto& c) { user(c, "alice").mutable_permission()->set_uid(""); },
       R"(user "alice": uid "" is not a decimal id)"},
      {"rsync uid below the system range",
       [&](auto& c) { user(c, "bob").mutable_permission()->set_uid("50"); },
       R"(user "bob": uid 50 of an rsync account is not a system id from 100 to 999)"},
      {"rsync uid above the system range",
       [&](auto& c) { user(c, "bob").mutable_permission()->set_uid("1005"); },
       R"(user "bob": uid 1005 of an rsync account)"},
      {"gid not a number", [&](auto& c) { user(c, "carol").mutable_permission()->set_gid("98a"); },
       R"(user "carol": gid "98a" is not a decimal id)"},
      {"colon in gecos", [&](auto& c) { user(c, "alice").set_gecos("A:B"); },
       R"(user "alice": gecos "A:B" holds)"},
      {"line feed in gecos", [&](auto& c) { user(c, "alice").set_gecos("A\nB"); },
       R"(user "alice": gecos "A\nB" holds)"},
      {"other shell", [&](auto& c) { user(c, "carol").set_shell_path("/bin/zsh"); },
       R"(user "carol": shell "/bin/zsh" is not an allowed login shell)"},
      {"shell with a space", [&](auto& c) { user(c, "carol").set_shell_path("/bin/sh "); },
       R"(user "carol": shell "/bin/sh " is not an allowed login shell)"},
      {"shadow line of 8 fields",
       [&](auto& c) { user(c, "alice").mutable_password()->set_password("alice:!:1:::::"); },
       R"(user "alice": shadow line has 8 fields, not 9)"},
      {"line feed in shadow line",
       [&](auto& c) {
         // A second line hidden after the line feed, which the restore must refuse rather than
         // write to shadow.
         user(c, "alice").mutable_password()->set_password("alice:!:1::::::\nroot::1::::::");
       },
       R"(user "alice": shadow line holds a control character)"},
      {"shadow line of another user",
       [&](auto& c) { user(c, "alice").mutable_password()->set_password("root::1::::::"); },
       R"(user "alice": shadow line names user "root")"},
      {"user twice",
       [&](auto& c) { *c.mutable_linux_config()->add_linux_user() = user(c, "carol"); },
       R"(user "carol": listed more than once)"},
      {"name of a system account",
       [&](auto& c) {
         // The shadow line is renamed first so that it names daemon; then the name clash with the
         // system account is the only thing wrong.
         user(c, "carol").mutable_password()->set_password("daemon:!:1::::::");
         user(c, "carol").set_username("daemon");
       },
       R"(user "daemon": the name belongs to a system account (uid "1"))"},
      {"uid of a kept account",
       [&](auto& c) { user(c, "bob").mutable_permission()->set_uid("150"); },
       R"(user "bob": uid 150 belongs to account "svcacct", which the restore keeps)"},
  };
  // The copies are included, because a rejected restore must not write even them.
  const auto before = Snapshot(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh copy, so only its own change is present.
    pb::Config bad = *good;
    c.change(bad);
    auto done = Restore(bad);
    ASSERT_FALSE(done);
    // The error must carry the kInvalidBackup sentinel, not just matching text.
    EXPECT_TRUE(Is(done.error(), kInvalidBackup)) << done.error();
    EXPECT_THAT(done.error().text(), HasSubstr(std::string("invalid backup: ") + c.error));
    EXPECT_EQ(Snapshot(true), before);
  }
  // The unchanged backup is fine.
  auto done = Restore(*good);
  // The untouched backup restores, so each rejection above came from its change and not from
  // svcacct alone.
  EXPECT_TRUE(done) << done.error();
}

TEST_F(AccountFilesSandboxTest, Lookups) {
  // name is the first comma-separated part of the gecos field "Alice Liddell,,,"; uid and gid come
  // back as decimal text.
  auto alice = Lookup("alice");
  ASSERT_TRUE(alice) << alice.error();
  EXPECT_EQ(alice->username, "alice");
  EXPECT_EQ(alice->uid, "1001");
  EXPECT_EQ(alice->gid, "988");
  EXPECT_EQ(alice->name, "Alice Liddell");
  EXPECT_EQ(alice->home_dir, "/home/alice");
  auto by_id = LookupId(1001);
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(by_id->username, "alice");
  auto group = LookupGroup("talvo-drive-samba-admin");
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(group->gid, "987");
  // The primary group 988 and the supplementary group 987, in either order.
  auto ids = GroupIds(*alice);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_THAT(*ids, UnorderedElementsAre("988", "987"));

  // sentinel must match the error and other must not, so a user miss and a group miss cannot be
  // mistaken for each other.
  struct Unknown {
    const char* label;
    std::function<Result<>()> lookup;
    const Sentinel& sentinel;
    const Sentinel& other;
    const char* text;
  };
  // Drops the value and keeps the error, so lookups with different result types fit in one table.
  auto drop = [](auto r) -> Result<> {
    if (!r) return fail(std::move(r).error());
    return {};
  };
  const Unknown unknowns[] = {
      {"user", [&] { return drop(Lookup("nosuchuser")); }, kUnknownUser, kUnknownGroup,
       "user nosuchuser: unknown user"},
      {"uid", [&] { return drop(LookupId(3999999)); }, kUnknownUser, kUnknownGroup,
       "user 3999999: unknown user"},
      {"group", [&] { return drop(LookupGroup("nosuchgroup")); }, kUnknownGroup, kUnknownUser,
       "group nosuchgroup: unknown group"},
  };
  for (const auto& u : unknowns) {
    SCOPED_TRACE(u.label);
    // Each row is run and must fail with its own sentinel, not the other one, and with its exact
    // text.
    auto r = u.lookup();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), u.sentinel));
    EXPECT_FALSE(Is(r.error(), u.other));
    EXPECT_EQ(r.error().text(), u.text);
  }
}

}  // namespace
}  // namespace vsk::accounts
