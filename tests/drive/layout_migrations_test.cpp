// The drive-layout steps on a real btrfs root in the sandbox, walked up and
// down one release at a time, and the two runs of workspace initialisation.
// The 2.14.0 step rewrites the sandbox's private /etc/passwd.
#include "drive/layout_migrations.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

#include "base/process.h"
#include "btrfs/btrfs.h"
#include "drive/btrfs_manager.h"
#include "drive/layout.h"
#include "fs/options.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/volumes.h"
#include "tests/testing/files.h"

namespace vsk::drive {
namespace {

namespace stdfs = std::filesystem;
// Extended attribute on the drive root that holds the recorded layout version; the migrator reads
// and writes it through WithXattrStore(R), stored_version reads it and SetVersion writes it
// directly.
constexpr char kVersionAttr[] = "trusted.talvo-drive.version";

// A failed command records a fatal failure, but ASSERT_TRUE returns only from this helper, so the
// calling SetUp or test keeps running.
void run(const std::string& program, const std::vector<std::string>& args) {
  auto out = process::RunChecked(program, args);
  ASSERT_TRUE(out) << program << ": " << out.error();
}

// Reports "(none)" whenever getxattr fails: when the attribute is absent, and also when the value
// exceeds the 64-byte buffer.
std::string stored_version(const std::string& root) {
  char buf[64];
  const ssize_t n = ::getxattr(root.c_str(), kVersionAttr, buf, sizeof buf);
  return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
}

// "owner:group mode" of p, or "missing".
std::string look(const std::string& p) {
  // lstat describes a symlink itself rather than its target, and any lstat failure reads as
  // "missing".
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  const passwd* pw = ::getpwuid(st.st_uid);
  const group* gr = ::getgrgid(st.st_gid);
  char mode[8];
  // Masking with 07777 drops the file-type bits and keeps permissions plus setuid, setgid and
  // sticky, so a drive directory prints as, for example, "0770".
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  // An id with no entry in the user or group database prints as "?" instead of a number.
  return std::string(pw ? pw->pw_name : "?") + ":" + (gr ? gr->gr_name : "?") + " " + mode;
}

// The user database is looked up afresh on each call, so checks made after the 2.14.0 step see the
// rewritten home fields.
std::string home_of(const char* user) {
  const passwd* pw = ::getpwnam(user);
  return pw ? pw->pw_dir : "(no user)";
}

// qgroup id -> child cell, for the groups of one level.
std::map<std::string, std::string> groups_of_level(const std::string& root, int level) {
  std::map<std::string, std::string> out;
  // The child cell can list several subvolume ids, so callers test membership with find as a
  // substring rather than by equality.
  auto rows = btrfs::QgroupList(root, {fs::WithLevel(level), fs::WithChild()});
  EXPECT_TRUE(rows) << rows.error();
  if (rows)
    for (const auto& r : *rows) out[r[btrfs::kId]] = r[btrfs::kChild];
  return out;
}

// pwck's complaints, one per line.
std::set<std::string> pwck_lines() {
  // pwck runs with -r, so it only reports. Its lines go into a set, which lets the 2.14.0 check
  // compare findings from before and after without regard to order.
  auto done = process::Run("/usr/sbin/pwck", {"-r"});
  EXPECT_TRUE(done) << done.error();
  std::set<std::string> lines;
  if (!done) return lines;
  std::istringstream in(done->output);
  for (std::string l; std::getline(in, l);) lines.insert(l);
  return lines;
}

class LayoutMigrationsTest : public ::testing::Test {
 protected:
  // Every test gets a fresh sandbox and volume, the service account at uid and gid 988, regular
  // users alice (4000) and bob (4001) with no home directories, and a system account daemonish
  // whose home lies outside the drive. These accounts are the cases the 2.14.0 check relies on.
  void SetUp() override {
    sandbox::Require();
    volumes_.emplace(1);
    run("/usr/sbin/groupadd", {"-g", "988", "talvo-drive"});
    run("/usr/sbin/useradd", {"-M", "-N", "-u", "988", "-g", "talvo-drive", "talvo-drive"});
    run("/usr/sbin/useradd", {"-M", "-N", "-u", "4000", "alice"});
    run("/usr/sbin/useradd", {"-M", "-N", "-u", "4001", "bob"});
    run("/usr/sbin/useradd", {"-M", "-N", "-r", "-d", "/home/daemonish", "daemonish"});
    // R is only a path at this point: StepsUpAndDown builds it with MakeOldRoot, while the
    // fresh-root test leaves it for WorkspaceInit to create.
    R = root_named(".talvo-drive");
  }

  std::string root_named(const std::string& name) {
    return volumes_->path(1) + "/.srv/" + name;
  }

  // An old root without any of the layout's directories: shared drives
  // Photos and Music, a hidden entry, personal drives alice and bob.
  void MakeOldRoot(const std::string& root) {
    // Quota must be enabled on the root before any qgroup create or assign, because StepsUpAndDown
    // uses both.
    run(btrfs::kBtrfs, {"subvolume", "create", root});
    run(btrfs::kBtrfs, {"quota", "enable", root});
    for (const char* d : {"Photos", "Music"}) run(btrfs::kBtrfs, {"subvolume", "create", root + "/" + d});
    // .hidden and homes are plain directories rather than subvolumes. Only the drives under them
    // are subvolumes.
    stdfs::create_directories(root + "/.hidden");
    stdfs::create_directories(root + "/homes");
    for (const char* u : {"alice", "bob"})
      run(btrfs::kBtrfs, {"subvolume", "create", root + "/homes/" + u});
  }

  void SetVersion(const std::string& root, const std::string& v) {
    ASSERT_EQ(::setxattr(root.c_str(), kVersionAttr, v.data(), v.size(), 0), 0);
  }

  Result<> MigrateTo(const std::string& target) {
    // The target version picks the step direction relative to the version stored on R, which can
    // be up, down or none.
    auto m = NewLayoutMigrator({migrate::WithTarget(target), migrate::WithXattrStore(R)});
    if (!m) return fail(std::move(m).error());
    return m->Migrate({WithPath(R), WithUser("talvo-drive"), WithGroup("talvo-drive")});
  }

  // Held in an optional so the volume is only built in SetUp, after sandbox::Require has passed.
  std::optional<sandbox::Volumes> volumes_;
  std::string R;
};

// Each row starts from the state the previous row left behind, so the rows only make sense in this
// order, going up from 1.8.0 and back down.
TEST_F(LayoutMigrationsTest, StepsUpAndDown) {
  MakeOldRoot(R);
  SetVersion(R, "1.8.0");
  // The level-2 groups of the old layout, one of them with a member.
  run(btrfs::kBtrfs, {"qgroup", "create", "2/100", R});
  auto alice_id = btrfs::GetSubvolId(R + "/homes/alice");
  ASSERT_TRUE(alice_id) << alice_id.error();
  run(btrfs::kBtrfs, {"qgroup", "assign", "--no-rescan", *alice_id, "2/100", R});
  auto photos_id = btrfs::GetSubvolId(R + "/Photos");
  ASSERT_TRUE(photos_id) << photos_id.error();

  // A copy of passwd taken before any step, to compare with the backup that 2.14.0 leaves in
  // /etc/passwd-.
  const std::string old_passwd = testing::FileText("/etc/passwd");
  const std::string root_home = home_of("root");
  const std::string nobody_home = home_of("nobody");
  const auto pwck_before = pwck_lines();

  const std::string owned = "talvo-drive:talvo-drive 0770";
  // before runs just ahead of the migration to that row's target, and check runs after it. A null
  // before is skipped, but check is always called.
  struct Row {
    const char* target;
    const char* stored;
    std::function<void()> before;
    std::function<void()> check;
  };
  const Row rows[] = {
      {"2.0.0", "2.0.0", nullptr,
       [&] {
         // 2.0.0 mirrors every shared and personal drive under .snapshot, owned by the service
         // account with mode 0770. The hidden entry and the homes directory itself get no mirror.
         for (const char* d : {".snapshot", ".snapshot/homes", ".temp", ".snapshot/Photos",
                               ".snapshot/Music", ".snapshot/homes/alice", ".snapshot/homes/bob"}) {
           SCOPED_TRACE(d);
           EXPECT_EQ(look(R + "/" + d), owned);
         }
         EXPECT_EQ(look(R + "/.snapshot/.hidden"), "missing");
         EXPECT_EQ(look(R + "/.snapshot/homes/homes"), "missing");
       }},
      {"2.2.0", "2.2.0", nullptr, [&] { EXPECT_TRUE(groups_of_level(R, 2).empty()); }},
      {"2.4.0", "2.4.0", [&] { stdfs::remove(R + "/.snapshot/homes/bob"); },
       [&] { EXPECT_EQ(look(R + "/.snapshot/homes/bob"), "bob:talvo-drive 0770"); }},
      {"2.7.0", "2.7.0", nullptr,
       [&] {
         for (const char* d : {"Photos", "Music", "homes/alice", "homes/bob"}) {
           SCOPED_TRACE(d);
           // 2.7.0 narrows every drive to root:root 0750, while the plain .hidden directory is
           // left at 0755.
           EXPECT_EQ(look(R + "/" + d), "root:root 0750");
         }
         EXPECT_EQ(look(R + "/.hidden"), "root:root 0755");
       }},
      // A stale backup with a narrow mode and another owner: what becomes
      // /etc/passwd must not inherit either.
      {"2.14.0", "2.14.0",
       [&] {
         { std::ofstream("/etc/passwd-", std::ios::app); }
         // Opening in append mode creates the backup if it is absent without truncating it, and it
         // is then given mode 0600 and owner 988 (the service account).
         ASSERT_EQ(::chmod("/etc/passwd-", 0600), 0);
         ASSERT_EQ(::chown("/etc/passwd-", 988, 988), 0);
       },
       [&] {
         // Only the regular users alice (uid 4000) and bob (uid 4001) are moved under R/homes.
         // root, nobody, the system account daemonish and talvo-drive at uid 988 all keep their
         // homes.
         EXPECT_EQ(home_of("alice"), R + "/homes/alice");
         EXPECT_EQ(home_of("bob"), R + "/homes/bob");
         EXPECT_EQ(home_of("root"), root_home);
         EXPECT_EQ(home_of("nobody"), nobody_home);
         EXPECT_EQ(home_of("daemonish"), "/home/daemonish");
         EXPECT_EQ(home_of("talvo-drive"), "/home/talvo-drive");
         // The new passwd is root:root 0644 even though the stale backup was 0600 and owned by
         // 988, and the backup now holds exactly the pre-step text.
         EXPECT_EQ(look("/etc/passwd"), "root:root 0644");
         EXPECT_EQ(testing::FileText("/etc/passwd-"), old_passwd);
         // The step points every regular user's home at R/homes, personal
         // drive or not, so missing home directories may change; nothing
         // else may appear.
         for (const auto& line : pwck_lines()) {
           // Complaints about home directories that don't exist are allowed to differ, but any
           // other complaint must already have been present before the step.
           if (line.ends_with("does not exist")) continue;
           EXPECT_TRUE(pwck_before.contains(line)) << line;
         }
       }},
      // Down again: 2.14.0 has nothing to undo.
      {"2.7.0", "2.7.0", nullptr,
       [&] { EXPECT_EQ(home_of("alice"), R + "/homes/alice"); }},
      {"2.4.0", "2.4.0", nullptr,
       [&] {
         // Coming down from 2.7.0 leaves the drives as root:root 0550, which is not the 0755 they
         // had before going up.
         for (const char* d : {"Photos", "Music", "homes/alice", "homes/bob"}) {
           SCOPED_TRACE(d);
           EXPECT_EQ(look(R + "/" + d), "root:root 0550");
         }
       }},
      {"2.2.0", "2.2.0", nullptr,
       [&] { EXPECT_EQ(look(R + "/.snapshot/homes/bob"), "bob:talvo-drive 0770"); }},
      {"2.0.0", "2.0.0", [&] { run(btrfs::kBtrfs, {"qgroup", "create", "2/100", R}); },
       [&] {
         // The before hook has just recreated 2/100 with no members. Going down must still end
         // with exactly three level-2 groups: alice in 2/100, Photos in 2/101 without alice, and
         // the root's own subvolume in 2/102.
         auto groups = groups_of_level(R, 2);
         ASSERT_EQ(groups.size(), 3u);
         // A substring match on the child cell, which can hold more than one id.
         EXPECT_NE(groups["2/100"].find(*alice_id), std::string::npos) << groups["2/100"];
         EXPECT_NE(groups["2/101"].find(*photos_id), std::string::npos) << groups["2/101"];
         EXPECT_EQ(groups["2/101"].find(*alice_id), std::string::npos) << groups["2/101"];
         // The root's own group belonged to nothing.
         auto root_id = btrfs::GetSubvolId(R);
         ASSERT_TRUE(root_id);
         EXPECT_NE(groups["2/102"].find(*root_id), std::string::npos) << groups["2/102"];
       }},
      {"1.8.0", "1.8.0", nullptr,
       [&] {
         // Going down to 1.8.0 removes .temp but keeps .snapshot, still owned by the service
         // account with mode 0770.
         EXPECT_EQ(look(R + "/.temp"), "missing");
         EXPECT_EQ(look(R + "/.snapshot"), owned);
       }},
  };
  // ASSERT_TRUE on a migration ends the test at the first failure, because every later row depends
  // on that step having succeeded.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("to ") + row.target);
    if (row.before) row.before();
    auto r = MigrateTo(row.target);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(stored_version(R), row.stored);
    row.check();
  }
}

TEST_F(LayoutMigrationsTest, MoveHomeLine) {
  // MoveHomeLine works on text only, so this root never has to exist. The home field becomes root
  // + "/homes/" + name.
  const std::string root = "/volume1/.srv/.talvo-drive";
  struct Case {
    const char* label;
    const char* line;
    const char* want;  // nullptr: unchanged
  };
  // Only uids of at least 1000 and below 2^32 are moved. For example 0x3e8 is 1000 and is accepted
  // in hex, while 999, 65534 and 4294967296 (2^32) stay unchanged. Lines with fewer than six
  // fields, or with a uid that isn't a number, are also left alone, and a missing trailing newline
  // stays missing.
  const Case cases[] = {
      {"user", "alice:x:1000:1000::/home/alice:/bin/sh\n",
       "alice:x:1000:1000::/volume1/.srv/.talvo-drive/homes/alice:/bin/sh\n"},
      {"hex uid", "hex:x:0x3e8:1000::/home/hex:/bin/sh\n",
       "hex:x:0x3e8:1000::/volume1/.srv/.talvo-drive/homes/hex:/bin/sh\n"},
      {"home is the last field", "six:x:1002:1002::/home/six\n",
       "six:x:1002:1002::/volume1/.srv/.talvo-drive/homes/six\n"},
      {"no line feed", "last:x:1003:1003::/home/last:/bin/sh",
       "last:x:1003:1003::/volume1/.srv/.talvo-drive/homes/last:/bin/sh"},
      {"root", "root:x:0:0:root:/root:/bin/bash\n", nullptr},
      {"uid 999", "sys:x:999:999::/var/sys:/usr/sbin/nologin\n", nullptr},
      {"nobody", "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n", nullptr},
      {"too few fields", "broken:x:1000:1000:\n", nullptr},
      {"uid not a number", "odd:x:10a0:1000::/home/odd:/bin/sh\n", nullptr},
      {"uid beyond 32 bits", "big:x:4294967296:1::/home/big:/bin/sh\n", nullptr},
      {"empty line", "\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A null want means the line must come back unchanged, byte for byte.
    EXPECT_EQ(MoveHomeLine(c.line, root), c.want ? c.want : c.line);
  }
}

TEST_F(LayoutMigrationsTest, WorkspaceInitOfAFreshRootOnlyRecordsTheVersion) {
  // R does not exist yet here. WorkspaceInit creates it, records the current version 2.23.0 and
  // runs no steps, so both passwd files stay byte-identical.
  const std::string passwd = testing::FileText("/etc/passwd");
  const std::string backup = testing::FileText("/etc/passwd-");
  auto m = NewBtrfsManager(R, {WithRootSubvolume(R)});
  auto r = m->WorkspaceInit("talvo-drive", "talvo-drive");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(stored_version(R), "2.23.0");
  EXPECT_EQ(testing::FileText("/etc/passwd"), passwd);
  EXPECT_EQ(testing::FileText("/etc/passwd-"), backup);
}

TEST_F(LayoutMigrationsTest, WorkspaceInitOfAnOldRootRunsTheSteps) {
  // Restoring this text before each case keeps one case's 2.14.0 rewrite from leaking into the
  // home checks of the next case.
  const std::string passwd = testing::FileText("/etc/passwd");
  struct Case {
    const char* label;
    const char* version;  // nullptr: none recorded
    bool homes_moved;
    bool early_steps;  // 2.0.0 ... 2.7.0 ran
  };
  // No version runs only the home move. 1.8.0 runs the 2.0.0 to 2.7.0 steps and the home move.
  // 2.12.11 runs only the home move, and 2.23.0 runs nothing.
  const Case cases[] = {
      {"no version", nullptr, true, false},
      {"1.8.0", "1.8.0", true, true},
      {"2.12.11", "2.12.11", true, false},
      {"2.23.0", "2.23.0", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own root name (root0, root1 and so on) on the same volume, so roots made
    // by earlier cases don't affect later ones.
    const std::string root = root_named("root" + std::to_string(n++));
    {
      std::ofstream out("/etc/passwd", std::ios::trunc);
      out << passwd;
    }
    MakeOldRoot(root);
    if (c.version) SetVersion(root, c.version);
    auto m = NewBtrfsManager(root, {WithRootSubvolume(root)});
    auto r = m->WorkspaceInit("talvo-drive", "talvo-drive");
    ASSERT_TRUE(r) << r.error();
    // The version of the last step that ran; a root already at this
    // release's version keeps it.
    EXPECT_EQ(stored_version(root), c.homes_moved ? "2.14.0" : "2.23.0");
    EXPECT_EQ(home_of("alice"), c.homes_moved ? root + "/homes/alice" : "/home/alice");
    // Without the early steps, .snapshot/Photos is never created and Photos keeps the root:root
    // 0755 it had from subvolume creation.
    EXPECT_EQ(look(root + "/.snapshot/Photos"), c.early_steps ? "talvo-drive:talvo-drive 0770" : "missing");
    EXPECT_EQ(look(root + "/Photos"), c.early_steps ? "root:root 0750" : "root:root 0755");
  }
}

}  // namespace
}  // namespace vsk::drive
