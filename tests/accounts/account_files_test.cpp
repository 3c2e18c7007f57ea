// The account files on temporary copies: which lines are the appliance's,
// what a backup reads, and the exact files a restore writes.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/account_files.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/files.h"

namespace vsk::accounts {
namespace {

using testing::ReadFile;


// Truncates and writes the bytes as given. The assertion only leaves this helper.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// gid is always 988. An empty shadow leaves the password message unset, so has_password() is
// false.
pb::LinuxUser MakeUser(const std::string& name, const std::string& uid, const std::string& shell,
                       bool samba, bool policy, bool admin, const std::string& shadow) {
  pb::LinuxUser user;
  user.set_username(name);
  user.mutable_permission()->set_uid(uid);
  user.mutable_permission()->set_gid("988");
  user.mutable_permission()->set_has_samba(samba);
  user.mutable_permission()->set_has_policy(policy);
  user.mutable_permission()->set_has_samba_admin(admin);
  user.set_shell_path(shell);
  if (!shadow.empty()) user.mutable_password()->set_password(shadow);
  return user;
}

// The prefix picks the base: "0x"/"0X" hex, "0o" or a leading 0 octal, "0b" binary. "01750" is
// 1·512+7·64+5·8 = 1000. A sign is allowed; "08" has no octal digit 8; whitespace, underscores, a
// trailing line feed and anything outside int32 give nullopt.
TEST(ParseId, TakesTheBaseFromThePrefix) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  };
  const Case cases[] = {
      {"1000", 1000},        {"0x3e8", 1000},        {"0X3E8", 1000},
      {"01750", 1000},       {"0o1750", 1000},       {"0b1111101000", 1000},
      {"0", 0},              {"-1", -1},             {"+7", 7},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt}, {"4294967294", std::nullopt},
      {"", std::nullopt},    {"0x", std::nullopt},   {"12a", std::nullopt},
      {"08", std::nullopt},  {" 1000", std::nullopt}, {"1_000", std::nullopt},
      {"1000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseId(c.text), c.want);
  }
}

// As the cases assert, a managed line has a name that is talvo-drive or starts with talvo-drive
// followed by "-" or "_", and a password field of "x". A line with no fields is not managed.
TEST(ManagedGroupLine, NameAndPasswordField) {
  struct Case {
    const char* line;
    bool managed;
  };
  const Case cases[] = {
      {"talvo-drive:x:988:a,b\n", true},
      {"talvo-drive-no-samba:x:985:\n", true},
      {"talvo-drive_Old2:x:990:", true},
      {"talvo-drive.x:x:990:\n", false},
      {"talvo-drive-ssh:*:971:\n", false},
      {"xtalvo-drive:x:988:\n", false},
      {"talvo-drive\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsManagedGroupLine(c.line), c.managed);
  }
}

class AccountFilesTest : public ::testing::Test {
 protected:
  // The four paths point into the temporary directory; dir_ is declared before files_, so it
  // already exists here.
  void SetUp() override { files_ = AccountFiles::In(dir_.path()); }

  // A nullopt gshadow leaves that file absent, so the tests can restore without one.
  void Write(const std::string& passwd, const std::string& shadow, const std::string& group,
             const std::optional<std::string>& gshadow) {
    WriteFile(files_.passwd, passwd);
    WriteFile(files_.shadow, shadow);
    WriteFile(files_.group, group);
    if (gshadow) WriteFile(files_.gshadow, *gshadow);
  }

  // Every file of the set and its "-" copy, absent ones as nullopt.
  std::map<std::string, std::optional<std::string>> Snapshot() const {
    std::map<std::string, std::optional<std::string>> out;
    // BackupPath gives each file's copy; an absent file or copy is recorded as nullopt.
    for (const auto& path : {files_.passwd, files_.shadow, files_.group, files_.gshadow}) {
      out[path] = ReadFile(path);
      out[BackupPath(path)] = ReadFile(BackupPath(path));
    }
    return out;
  }

  testing::TempDir dir_{"vsk-accounts"};
  AccountFiles files_;
};

TEST_F(AccountFilesTest, BackupReadsTheManagedUsers) {
  Write(
      "root:x:0:0:root:/root:/bin/bash\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
      "sys:x:999:999::/:/usr/sbin/nologin\n"
      "alice:x:1000:988:Alice,,,:/srv/h/alice:/usr/sbin/nologin\n"
      "hexa:x:0x3e8:988::/h:/bin/sh\n"
      "bob:x:120:988::/home: /usr/local/bin/rsync-shell \n"
      "short:x:1001:988:\n"
      "badid:x:10z1:988::/h:/bin/sh\n"
      "dup:x:1002:988:first:/h:/bin/sh\n"
      "dup:x:1003:988:second:/h:/bin/sh\n"
      "last:x:1004:988::/h:/bin/sh",
      "root:*:19000:0:99999:7:::\n"
      "alice:$y$j9T$salt$hash:19000:0:99999:7:::\n"
      "bob:!:19000::::::\n"
      "last:!*:19001:0:99999:7:::",
      "talvo-drive-no-samba:x:985:alice,bob\n"
      "talvo-drive-no-samba:x:0985:hexa\n"
      "talvo-drive-samba-admin:x:987:hexa,ghost\n"
      "talvo-drive:x:988:alice,hexa\n"
      "talvo-drive-no-policy:x:986:last",
      std::nullopt);

  // passwd leaves out root, nobody and sys, short with too few fields and badid with an id that is
  // not a number. hexa keeps its uid as text, bob's shell is trimmed, and the last line needs no
  // line end.
  auto config = CreateBackupFrom(files_);
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(config->has_linux_config());
  std::map<std::string, pb::LinuxUser> got;
  std::vector<std::string> order;
  for (const auto& u : config->linux_config().linux_user()) {
    got[u.username()] = u;
    order.push_back(u.username());
  }
  // Users come in passwd order. dup appears once, at its first position, with the second line's
  // values.
  EXPECT_THAT(order, ::testing::ElementsAre("alice", "hexa", "bob", "dup", "last"));

  struct Row {
    const char* name;
    const char* uid;
    bool samba, policy, admin;
    const char* gecos;
    const char* shell;
    const char* shadow;  // nullptr: no password message
  };
  const Row rows[] = {
      {"alice", "1000", false, true, false, "Alice,,,", "/usr/sbin/nologin",
       "alice:$y$j9T$salt$hash:19000:0:99999:7:::"},
      // 0985 is not 985: hexa keeps Samba.
      {"hexa", "0x3e8", true, true, true, "", "/bin/sh", nullptr},
      {"bob", "120", false, false, false, "", "/usr/local/bin/rsync-shell", "bob:!:19000::::::"},
      {"dup", "1003", true, true, false, "second", "/bin/sh", nullptr},
      {"last", "1004", true, false, false, "", "/bin/sh", "last:!*:19001:0:99999:7:::"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(got.contains(r.name));
    const auto& u = got[r.name];
    EXPECT_EQ(u.permission().uid(), r.uid);
    EXPECT_EQ(u.permission().gid(), "988");
    EXPECT_EQ(u.permission().has_samba(), r.samba);
    EXPECT_EQ(u.permission().has_policy(), r.policy);
    EXPECT_EQ(u.permission().has_samba_admin(), r.admin);
    EXPECT_EQ(u.gecos(), r.gecos);
    EXPECT_EQ(u.shell_path(), r.shell);
    EXPECT_EQ(u.has_password(), r.shadow != nullptr);
    if (r.shadow) {
      EXPECT_EQ(u.password().password(), r.shadow);
    }
  }

  // One entry per managed user: five, as in the backup. bob reads as no policy though no
  // talvo-drive-no-policy line names him.
  auto groups = ListUserSambaGroupsFrom(files_);
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_EQ(groups->size(), 5u);
  const auto& bob = groups->at("bob");
  EXPECT_TRUE(bob.no_samba && bob.no_policy && !bob.admin);
  const auto& hexa = groups->at("hexa");
  EXPECT_TRUE(!hexa.no_samba && !hexa.no_policy && hexa.admin);
}

// Each case points one path at a missing file. The error is the step's prefix plus the open error;
// a missing group during backup uses the same prefix as shadow.
TEST_F(AccountFilesTest, ReadErrorsNameTheStep) {
  struct Case {
    const char* label;
    std::string AccountFiles::*missing;
    std::function<Result<>(const AccountFiles&)> call;
    std::string prefix;
  };
  auto backup = [](const AccountFiles& f) -> Result<> {
    TRY(CreateBackupFrom(f));
    return {};
  };
  auto list = [](const AccountFiles& f) -> Result<> {
    TRY(ListUserSambaGroupsFrom(f));
    return {};
  };
  const Case cases[] = {
      {"backup, passwd", &AccountFiles::passwd, backup, "backupUserList: "},
      {"backup, shadow", &AccountFiles::shadow, backup, "backupPasswdList: "},
      {"backup, group", &AccountFiles::group, backup, "backupPasswdList: "},
      {"list, passwd", &AccountFiles::passwd, list, "read users: "},
      {"list, group", &AccountFiles::group, list, "read groups: "},
  };
  Write("alice:x:1000:988::/h:/bin/sh\n", "alice:!:1::::::\n", "talvo-drive:x:988:alice\n",
        std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy, so each case changes one path and the fixture's paths stay intact.
    AccountFiles files = files_;
    files.*c.missing = dir_.path() + "/missing";
    auto done = c.call(files);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(),
              c.prefix + "open " + dir_.path() + "/missing: no such file or directory");
  }
}

// Root and daemon (whose lines lack a line end at the end of each file) stay
// first; carol, managed and not in the backup, goes; alice (administrator,
// no shell) and bob (rsync account) come from the backup with homes under
// /home; the managed groups are rebuilt at the end of group and gshadow.
TEST_F(AccountFilesTest, RestoreWritesExactlyTheRebuiltFiles) {
  // daemon's line, last in the file, has no line end, and carol's home is outside /home.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "carol:x:1001:988:Carol:/srv/.talvo-drive/homes/carol:/usr/sbin/nologin\n"
      "alice:x:1000:988:Alice:/srv/.talvo-drive/homes/alice:/usr/sbin/nologin\n"
      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin";
  const std::string shadow =
      "root:*:19000:0:99999:7:::\n"
      "carol:$y$j9T$c$c:19000:0:99999:7:::\n"
      "alice:$y$j9T$old$old:19000:0:99999:7:::\n"
      "daemon:*:19000:0:99999:7:::";
  // talvo-drive-old matches the managed pattern and is dropped; users and staff are not managed
  // and keep their members, carol included.
  const std::string group =
      "root:x:0:\n"
      "talvo-drive-no-samba:x:985:carol\n"
      "talvo-drive-no-policy:x:986:\n"
      "talvo-drive:x:988:carol,alice\n"
      "talvo-drive-old:x:990:carol\n"
      "users:x:100:carol\n"
      // Not managed by the pattern, but named like a rebuilt group: left in
      // place it would be a second entry of that name.
      "talvo-drive-ssh:*:971:\n"
      "staff:x:50:";
  const std::string gshadow =
      "root:*::\n"
      "talvo-drive-no-samba:!::carol\n"
      "talvo-drive:!::carol,alice\n"
      "talvo-drive-old:!::carol\n"
      "users:*::carol\n"
      "talvo-drive-ssh:!::\n"
      "staff:*::";
  Write(passwd, shadow, group, gshadow);
  // The restore must keep the mode and the group owner of shadow; chown to uid 0 needs root.
  ASSERT_EQ(::chmod(files_.shadow.c_str(), 0640), 0);
  ASSERT_EQ(::chown(files_.shadow.c_str(), 0, 42), 0);

  pb::Config config;
  auto* backup = config.mutable_linux_config();
  *backup->add_linux_user() =
      MakeUser("alice", "1000", "", true, true, true, "alice:$y$j9T$new$new:19500:0:99999:7:::");
  // alice's gecos is set after MakeUser; her empty shell turns into /usr/sbin/nologin in the
  // rewritten passwd.
  backup->mutable_linux_user(0)->set_gecos("Alice");
  *backup->add_linux_user() = MakeUser("bob", "120", "/usr/local/bin/rsync-shell", false, false,
                                       false, "bob:!:19500:0:99999:7:::");

  auto done = RestoreFiles(files_, config);
  ASSERT_TRUE(done) << done.error();

  // Kept lines stay in their order and daemon gains a line end. carol is gone, and restored users
  // follow with gid 988 and a home of /home/<name>.
  EXPECT_EQ(ReadFile(files_.passwd),
            "root:x:0:0:root:/root:/bin/bash\n"
            "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
            "alice:x:1000:988:Alice:/home/alice:/usr/sbin/nologin\n"
            "bob:x:120:988::/home/bob:/usr/local/bin/rsync-shell\n");
  EXPECT_EQ(ReadFile(files_.shadow),
            "root:*:19000:0:99999:7:::\n"
            "daemon:*:19000:0:99999:7:::\n"
            "alice:$y$j9T$new$new:19500:0:99999:7:::\n"
            "bob:!:19500:0:99999:7:::\n");
  // Unmanaged lines come first, then the rebuilt groups in the order 985, 986, 987, 988, 971.
  // talvo-drive-ssh is rebuilt with password field "x" although it had "*".
  EXPECT_EQ(ReadFile(files_.group),
            "root:x:0:\n"
            "users:x:100:carol\n"
            "staff:x:50:\n"
            "talvo-drive-no-samba:x:985:bob\n"
            "talvo-drive-no-policy:x:986:bob\n"
            "talvo-drive-samba-admin:x:987:alice\n"
            "talvo-drive:x:988:alice,bob\n"
            "talvo-drive-ssh:x:971:bob\n");
  EXPECT_EQ(ReadFile(files_.gshadow),
            "root:*::\n"
            "users:*::carol\n"
            "staff:*::\n"
            "talvo-drive-no-samba:!::bob\n"
            "talvo-drive-no-policy:!::bob\n"
            "talvo-drive-samba-admin:!::alice\n"
            "talvo-drive:!::alice,bob\n"
            "talvo-drive-ssh:!::bob\n");

  // The copies hold exactly what was there before.
  EXPECT_EQ(ReadFile(BackupPath(files_.passwd)), passwd);
  EXPECT_EQ(ReadFile(BackupPath(files_.shadow)), shadow);
  EXPECT_EQ(ReadFile(BackupPath(files_.group)), group);
  EXPECT_EQ(ReadFile(BackupPath(files_.gshadow)), gshadow);

  // The rewritten shadow must still have mode 0640 and group 42, as set above.
  struct stat st{};
  ASSERT_EQ(::stat(files_.shadow.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, 42u);

  // Rollback brings every file back from its copy.
  RollbackFiles(files_);
  // Each file is back from its copy, and shadow keeps its mode.
  EXPECT_EQ(ReadFile(files_.passwd), passwd);
  EXPECT_EQ(ReadFile(files_.shadow), shadow);
  EXPECT_EQ(ReadFile(files_.group), group);
  EXPECT_EQ(ReadFile(files_.gshadow), gshadow);
  ASSERT_EQ(::stat(files_.shadow.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// With no gshadow, neither the file nor its copy is created, and rollback leaves it absent.
TEST_F(AccountFilesTest, RestoreWithoutGshadowLeavesItAbsent) {
  Write("root:x:0:0:root:/root:/bin/bash\n", "root:*:1::::::\n", "root:x:0:\n", std::nullopt);
  pb::Config config;
  *config.mutable_linux_config()->add_linux_user() =
      MakeUser("alice", "1000", "/bin/sh", true, true, false, "alice:!:1::::::");
  auto done = RestoreFiles(files_, config);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(ReadFile(files_.gshadow), std::nullopt);
  EXPECT_EQ(ReadFile(BackupPath(files_.gshadow)), std::nullopt);
  // alice is appended after root, with the fixed gid 988 and a home of /home/alice.
  EXPECT_EQ(ReadFile(files_.passwd),
            "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:988::/home/alice:/bin/sh\n");

  RollbackFiles(files_);
  EXPECT_EQ(ReadFile(files_.passwd), "root:x:0:0:root:/root:/bin/bash\n");
  EXPECT_EQ(ReadFile(files_.gshadow), std::nullopt);
}

TEST_F(AccountFilesTest, RestoreThatChangesNothing) {
  Write("root:x:0:0:root:/root:/bin/bash\nalice:x:1000:988::/h:/bin/sh\n", "root:*:1::::::\n",
        "talvo-drive:x:988:alice\n", "talvo-drive:!::alice\n");
  // A config with only a Samba part and a config with no users both succeed and change no file and
  // no copy.
  pb::Config no_linux;
  no_linux.mutable_samba_config()->set_db("x");
  pb::Config no_users;
  no_users.mutable_linux_config();
  // bob has no shadow line, but the failure this case expects comes from reading shadow.
  pb::Config missing_shadow;
  *missing_shadow.mutable_linux_config()->add_linux_user() =
      MakeUser("bob", "1001", "", true, true, false, "");

  struct Case {
    const char* label;
    const pb::Config& config;
    std::function<void()> arrange;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"no linux config", no_linux, [] {}, ""},
      {"no users", no_users, [] {}, ""},
      // All contents are read before the first write: a file that cannot
      // be read leaves the others, and every copy, as they were.
      {"unreadable shadow", missing_shadow,
       [&] { ASSERT_EQ(::rename(files_.shadow.c_str(), (files_.shadow + ".away").c_str()), 0); },
       "reading " + files_.shadow + ": open " + files_.shadow + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The arrange step runs before the snapshot, so the moved shadow is absent in both snapshots,
    // and the rename carries over to any later case.
    c.arrange();
    auto expected = Snapshot();
    // The error names the step "reading" and the path, followed by the open error.
    auto done = RestoreFiles(files_, c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), c.error);
    }
    EXPECT_EQ(Snapshot(), expected);
  }
}

// group has no copy and keeps its new content. gshadow, handled after it, is still brought back,
// so one missing copy does not stop the rollback.
TEST_F(AccountFilesTest, RollbackGoesOnPastAMissingCopy) {
  Write("p-new\n", "s-new\n", "g-new\n", "gs-new\n");
  WriteFile(BackupPath(files_.passwd), "p-old\n");
  WriteFile(BackupPath(files_.shadow), "s-old\n");
  WriteFile(BackupPath(files_.gshadow), "gs-old\n");
  RollbackFiles(files_);
  EXPECT_EQ(ReadFile(files_.passwd), "p-old\n");
  EXPECT_EQ(ReadFile(files_.group), "g-new\n");
  EXPECT_EQ(ReadFile(files_.shadow), "s-old\n");
  EXPECT_EQ(ReadFile(files_.gshadow), "gs-old\n");
}

}  // namespace
}  // namespace vsk::accounts
