// The btrfs drive manager on a real btrfs volume of the sandbox, with the
// service account and test users in the sandbox's private /etc.
#include "drive/btrfs_manager.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "btrfs/btrfs.h"
#include "drive/dir_util.h"
#include "drive/layout.h"
#include "drive/statfs.h"
#include "fs/options.h"
#include "fs/statfs.h"
#include "tests/drive/btrfs_fixture.h"

namespace vsk::drive {
namespace {

const char* const kWorkspaceDirs[] = {
    "homes", ".trashcan", ".trashcan/homes", ".snapshot", ".snapshot/homes", ".deleted", ".temp"};

TEST_F(BtrfsManagerTest, WorkspaceInitMakesAFreshRoot) {
  Init();
  // The four fields are owner:group, mode, the subvolume flag and the no-copy-on-write flag. On a
  // fresh workspace the root itself becomes a subvolume with mode 0755.
  EXPECT_EQ(look(R), (Look{"bob:talvo-drive", 0755, true, true}));
  for (const char* d : kWorkspaceDirs) {
    SCOPED_TRACE(d);
    // Each workspace directory is a plain directory with group-writable 0770 mode and
    // copy-on-write off. The list puts ".trashcan" and ".snapshot" before their "homes" children.
    EXPECT_EQ(look(R + "/" + d), (Look{"bob:talvo-drive", 0770, false, true}));
  }
  auto st = ReadStatfs(R);
  ASSERT_TRUE(st);
  EXPECT_EQ(m->Fstype(), kBtrfsMagic);
  // The type and filesystem id the manager reports must agree with a statfs of the root taken
  // independently.
  EXPECT_EQ(m->Fsid(), st->fsid);
  // Quotas are on: the root's own qgroup is listed.
  auto rows = btrfs::QgroupList(R, {fs::WithLevel(0)});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_FALSE(rows->empty());
}

TEST_F(BtrfsManagerTest, WorkspaceInitKeepsAnExistingRoot) {
  // The test process creates the root, so it is root-owned. The odd modes 0711 and 0700 would show
  // any chmod by Init.
  stdfs::create_directories(R + "/homes");
  ::chmod(R.c_str(), 0711);
  ::chmod((R + "/homes").c_str(), 0700);
  Init();
  // Not made over, not re-owned: only what was missing is added.
  EXPECT_EQ(look(R), (Look{"root:root", 0711, false, false}));
  EXPECT_EQ(look(R + "/homes"), (Look{"root:root", 0700, false, false}));
  // Only the missing ".temp" is added, with the usual owner and mode. Unlike the fresh case, its
  // no-copy-on-write flag is off.
  EXPECT_EQ(look(R + "/.temp"), (Look{"bob:talvo-drive", 0770, false, false}));
  EXPECT_EQ(m->Fstype(), kBtrfsMagic);
}

TEST_F(BtrfsManagerTest, WorkspaceCheckRepairsAndDropsTheCoverageGroup) {
  Init();
  // Two workspace directories are removed so that WorkspaceCheck has to recreate them.
  ASSERT_EQ(::rmdir((R + "/.snapshot/homes").c_str()), 0);
  ASSERT_EQ(::rmdir((R + "/.deleted").c_str()), 0);
  // Leftovers of creations that died: a plain file and a read-only
  // staging subvolume.
  std::ofstream(R + "/.temp/leftover") << "x";
  ASSERT_TRUE(btrfs::SubvolCreate(R + "/.temp/staging"));
  // A read-only subvolume cannot be emptied by a plain removal, so the check has to clear "ro"
  // before handing it on.
  ASSERT_TRUE(btrfs::PropertySet(R + "/.temp/staging", "ro", "true"));
  // A coverage group left by a computation that died, with a member.
  auto root_id = btrfs::GetSubvolId(R);
  ASSERT_TRUE(root_id) << root_id.error();
  ASSERT_TRUE(btrfs::CreateQuota(kCoverageGroupId, R));
  // The root subvolume is made a member of the coverage group, so the check must drop a group that
  // still has a member.
  ASSERT_TRUE(btrfs::AssignQuota(*root_id, kCoverageGroupId, R));

  auto r = m->WorkspaceCheck("bob", "talvo-drive");
  ASSERT_TRUE(r) << r.error();
  for (const char* d : {".snapshot/homes", ".deleted"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(look(R + "/" + d), (Look{"bob:talvo-drive", 0770, false, true}));
  }
  // Both went to deferred deletion under random ids; the subvolume is
  // writable again, so that the removal can empty it.
  EXPECT_EQ(entries(R + "/.temp"), 0u);
  // Two entries: the leftover file and the staging subvolume.
  ASSERT_EQ(entries(R + "/.deleted"), 2u);
  for (const auto& e : stdfs::directory_iterator(R + "/.deleted")) {
    SCOPED_TRACE(e.path().string());
    // Neither entry keeps its old name; each gets a generated 36-character name.
    EXPECT_EQ(e.path().filename().string().size(), 36u);
    if (e.is_directory()) {
      // Only the staging subvolume is a directory here. A successful create inside it shows its
      // read-only property was cleared.
      EXPECT_EQ(CreateErrno(e.path()), 0);
    }
  }
  // Listing by the coverage group id comes back empty, so the group itself was destroyed, not just
  // emptied.
  auto rows = btrfs::QgroupList(R, {fs::WithGroupId(kCoverageGroupId)});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());
}

TEST_F(BtrfsManagerTest, CreateBuildsTheDriveLayout) {
  Init();
  struct Case {
    const char* label;
    std::string path;
    std::string snapshot_dir;
    std::vector<Option> options;
    bool nocow;
  };
  // Without options the drive and its three directories get copy-on-write turned off.
  // WithCopyOnWrite(On) leaves it on, while the snapshot directory has it off in both cases.
  const Case cases[] = {
      {"shared, copy-on-write off", R + "/Photos", R + "/.snapshot/Photos", {}, true},
      {"personal, copy-on-write kept",
       R + "/homes/alice",
       R + "/.snapshot/homes/alice",
       {WithCopyOnWrite(CopyOnWrite::On)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The third argument has no visible effect: the group is talvo-drive whether "ignored" or ""
    // is passed.
    auto r = m->Create(c.path, "alice", "ignored", c.options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(look(c.path), (Look{"alice:talvo-drive", 0750, true, c.nocow}));
    EXPECT_EQ(look(c.path + "/.data"), (Look{"alice:talvo-drive", 0770, false, c.nocow}));
    // ".uploads" and ".trashcan" belong to the service account, not the drive's user. ".uploads"
    // is the only one closed to the group (0700).
    EXPECT_EQ(look(c.path + "/.uploads"), (Look{"talvo-drive:talvo-drive", 0700, false, c.nocow}));
    EXPECT_EQ(look(c.path + "/.trashcan"), (Look{"talvo-drive:talvo-drive", 0770, false, c.nocow}));
    // Exactly three children: no staging leftovers or extra entries inside the drive.
    EXPECT_EQ(entries(c.path), 3u);
    EXPECT_EQ(look(c.snapshot_dir), (Look{"alice:talvo-drive", 0770, false, true}));
  }
  // Staging happens under ".temp", and a successful Create leaves nothing there.
  EXPECT_EQ(entries(R + "/.temp"), 0u);
}

TEST_F(BtrfsManagerTest, CreateLeavesAnythingAlreadyThere) {
  Init();
  stdfs::create_directories(R + "/Plain/inside");
  ::chmod((R + "/Plain").c_str(), 0700);
  // Create still reports success on an existing plain directory, but changes nothing and makes no
  // snapshot directory.
  auto r = m->Create(R + "/Plain", "alice", "", {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(look(R + "/Plain"), (Look{"root:root", 0700, false, true}));
  EXPECT_EQ(entries(R + "/Plain"), 1u);
  EXPECT_FALSE(stdfs::exists(R + "/.snapshot/Plain"));
}

TEST_F(BtrfsManagerTest, FailedCreateLeavesNothing) {
  Init();
  // Counts level-0 qgroups; a listing failure is recorded and counted as 0.
  auto level0 = [&] {
    auto rows = btrfs::QgroupList(R, {fs::WithLevel(0)});
    EXPECT_TRUE(rows) << rows.error();
    return rows ? rows->size() : 0;
  };
  // Baseline: each failed Create below must leave no level-0 qgroup of its half-built subvolume.
  const size_t groups_before = level0();
  struct Case {
    const char* label;
    std::string path;
    std::string user;
    std::string want;
  };
  const Case cases[] = {
      // chown fails inside the staging routine.
      {"unknown user", R + "/Photos", "nosuchuser", "invalid user"},
      // Never reaches chown.
      {"option as user", R + "/Photos", "--from=root", "invalid owner"},
      // Everything is built, then the final rename fails.
      {"missing parent", R + "/nowhere/Photos", "alice", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = m->Create(c.path, c.user, "", {});
    ASSERT_FALSE(r);
    // The expected text only has to appear somewhere in the error, not match it whole.
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error();
    EXPECT_FALSE(stdfs::exists(c.path));
    EXPECT_FALSE(stdfs::exists(R + "/.snapshot/Photos"));
    // Whatever stage failed, the staging area under ".temp" is emptied again.
    EXPECT_EQ(entries(R + "/.temp"), 0u);
  }
  EXPECT_EQ(level0(), groups_before);
}

TEST_F(BtrfsManagerTest, QuotaThroughQgroups) {
  Init();
  const std::string D = R + "/Photos";
  ASSERT_TRUE(m->Create(D, "alice", "", {}));
  auto total = fs::Statfs(R);
  ASSERT_TRUE(total);

  // Unlimited: the filesystem size stands for the limit.
  auto q = m->GetQuota(D, {});
  ASSERT_TRUE(q) << q.error();
  // With no limit set, the filesystem's total size is reported as the limit.
  EXPECT_EQ(q->limit, total->total);

  // "100M" is read as mebibytes: 100 << 20 = 104857600 bytes, the value checked below.
  ASSERT_TRUE(m->SetQuota("100M", D, {}));
  {
    std::ofstream out(D + "/.data/blob", std::ios::binary);
    out << std::string(8 << 20, 'x');
  }
  // The query goes through a directory inside the drive and still reaches the drive's qgroup.
  // WithWritesSynced makes the 8 MiB just written count in the usage.
  q = m->GetQuota(D + "/.data", {WithWritesSynced()});
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->limit, 100 << 20);
  EXPECT_GE(q->usage, 8 << 20);
  EXPECT_LT(q->usage, 100 << 20);

  // Effective view: a limit beyond the filesystem is cut to it, and the
  // filesystem's own use shows through.
  ASSERT_TRUE(m->SetQuota("1T", D, {}));
  auto raw = m->GetQuota(D, {WithWritesSynced()});
  // "1T" gives 1 << 40 = 1099511627776 bytes, more than the sandbox volume. The effective view
  // therefore reports the filesystem total instead, and its usage is above the qgroup's own.
  auto eff = m->GetQuota(D, {WithWritesSynced(), WithEffectiveView()});
  ASSERT_TRUE(raw && eff);
  EXPECT_EQ(raw->limit, 1LL << 40);
  EXPECT_EQ(eff->limit, total->total);
  EXPECT_GT(eff->usage, raw->usage);

  // Optimistic search: a path that does not exist yet, and a plain
  // directory of the drive, both reach the drive's qgroup.
  ASSERT_TRUE(m->SetQuota("50M", D + "/.data/new/dir", {WithOptimisicSearch()}));
  for (const std::string& p : {D + "/not/yet", D + "/.data/new/dir"}) {
    SCOPED_TRACE(p);
    auto o = m->GetQuota(p, {WithOptimisicSearch()});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->limit, 50 << 20);
  }
  // The root's own figures are not the drive's.
  auto root_quota = m->GetQuota(R, {});
  ASSERT_TRUE(root_quota);
  // The root holds no limit of its own, so it reports the filesystem total even after the drive's
  // limit changes.
  EXPECT_EQ(root_quota->limit, total->total);

  // What a snapshot restore hands on: the limit, or its absence.
  ASSERT_TRUE(m->Create(R + "/Copy", "alice", "", {}));
  ASSERT_TRUE(InheritQuota(D, R + "/Copy"));
  q = m->GetQuota(R + "/Copy", {});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit, 50 << 20);

  ASSERT_TRUE(m->SetQuota("none", D, {}));
  // After "none" clears D's limit, inheriting passes on the absence too: Copy loses its 50M.
  ASSERT_TRUE(InheritQuota(D, R + "/Copy"));
  q = m->GetQuota(R + "/Copy", {});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit, total->total);
  q = m->GetQuota(D, {});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit, total->total);

  // Rejected forms: negative, trailing garbage, option-like, fractional and empty. All are
  // reported as kInvalidLimit.
  for (const char* bad : {"-1", "10G;", "--", "1.5G", ""}) {
    SCOPED_TRACE(bad);
    auto r = m->SetQuota(bad, D, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), btrfs::kInvalidLimit)) << r.error();
  }
}

TEST_F(BtrfsManagerTest, RenameMovesTheSnapshotDirectory) {
  Init();
  // A, C and E are drives and "Empty" a plain directory. A pre-existing ".snapshot/F" makes a
  // rename to F clash on the snapshot side only.
  for (const char* name : {"A", "C", "E"}) ASSERT_TRUE(m->Create(R + "/" + name, "alice", "", {}));
  ASSERT_TRUE(stdfs::create_directory(R + "/Empty"));
  ASSERT_TRUE(stdfs::create_directory(R + "/.snapshot/F"));

  // Same parent with Relevant: the snapshot directory moves along.
  auto r = m->Rename(R + "/A", R + "/B/", {WithRelevant()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(stdfs::exists(R + "/B/.data"));
  EXPECT_FALSE(stdfs::exists(R + "/.snapshot/A"));
  EXPECT_TRUE(stdfs::exists(R + "/.snapshot/B"));

  // Into the trash (another parent): the snapshot directory stays.
  r = m->Rename(R + "/B", R + "/.trashcan/B", {WithRelevant()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(stdfs::exists(R + "/.trashcan/B/.data"));
  EXPECT_TRUE(stdfs::exists(R + "/.snapshot/B"));

  struct Refusal {
    const char* label;
    std::string target;
    std::vector<Option> options;
  };
  // Every refusal reports EEXIST and leaves C and its snapshot directory in place. The third one
  // is refused only after the drive itself could have moved.
  const Refusal refusals[] = {
      {"onto a drive", R + "/E", {}},
      {"onto an empty directory", R + "/Empty", {}},
      {"snapshot directory taken, undone", R + "/F", {WithRelevant()}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    r = m->Rename(R + "/C", c.target, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), EEXIST) << r.error();
    EXPECT_TRUE(stdfs::exists(R + "/C/.data"));
    EXPECT_TRUE(stdfs::exists(R + "/.snapshot/C"));
  }
  // No F is left behind, so the drive rename was rolled back after the snapshot directory clashed.
  EXPECT_FALSE(stdfs::exists(R + "/F"));
  EXPECT_EQ(entries(R + "/Empty"), 0u);
  EXPECT_EQ(entries(R + "/.snapshot/F"), 0u);
}

TEST_F(BtrfsManagerTest, BindMount) {
  Init();
  ASSERT_TRUE(m->Create(R + "/A", "alice", "", {}));
  ASSERT_TRUE(m->Create(R + "/B", "alice", "", {}));
  std::ofstream(R + "/A/.data/seen") << "x";

  // The trailing slash and "/./" element are accepted, so both paths are tidied before use.
  auto r = m->BindMount(R + "/A/.data/", R + "/B/./.data");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(stdfs::exists(R + "/B/.data/seen"));

  const std::string outside = volumes_->path(1) + "/outside";
  stdfs::create_directories(outside);
  struct Case {
    const char* label;
    std::string source;
    std::string mount_point;
    std::string want;
  };
  // "-evil" shares R as a string prefix without lying inside it. In the climbing case, the error
  // shows the path with ".." already resolved, so checks run on the cleaned path.
  const Case cases[] = {
      {"source outside", outside, R + "/A/.uploads",
       "invalid source dir: invalid drive path: " + outside},
      {"source beside the root", R + "-evil/x", R + "/A/.uploads",
       "invalid source dir: invalid drive path: " + R + "-evil/x"},
      {"source climbing out", R + "/A/../../outside", R + "/A/.uploads",
       "invalid source dir: invalid drive path: " + volumes_->path(1) + "/.srv/outside"},
      {"mount point outside", R + "/A/.data", outside,
       "invalid mount point: invalid drive path: " + outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    r = m->BindMount(c.source, c.mount_point);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // None of the refused calls mounted anything: both candidate targets are still empty.
  EXPECT_EQ(entries(R + "/A/.uploads"), 0u);
  EXPECT_EQ(entries(outside), 0u);
}

}  // namespace
}  // namespace vsk::drive
