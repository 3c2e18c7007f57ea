// The btrfs tool layer against a real btrfs (btrfs-progs v6.2, kernel 6.18)
// on a loop device inside the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/process.h"
#include "btrfs/btrfs.h"
#include "fs/statfs.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/volumes.h"

namespace vsk::btrfs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kMiB = 1 << 20;

class BtrfsTool : public ::testing::Test {
 protected:
  sandbox::Volumes vols_{1};
  const std::string v_ = vols_.path(1);

  std::string At(const std::string& name) const { return v_ + "/" + name; }

  static void WriteMiB(const std::string& path, int mib) {
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(kMiB, 'x');
    for (int i = 0; i < mib; ++i) out << chunk;
    out.close();
    ASSERT_TRUE(out) << path;
  }

  // The row of id in a listing with every column, or an empty row.
  Row RowOf(const std::string& id) const {
    auto rows = QgroupList(v_, {fs::WithLevel(fs::kAnyLevel), fs::WithMaxRef(), fs::WithParent(),
                                fs::WithChild(), fs::WithWritesSynced()});
    EXPECT_TRUE(rows) << rows.error();
    if (rows)
      for (const auto& row : *rows)
        if (row[kId] == id) return row;
    return {};
  }
};

// errno of creating a file in dir, 0 if that worked.
int CreateErrno(const std::string& dir) {
  const std::string path = dir + "/new";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

TEST_F(BtrfsTool, SubvolumesSnapshotsAndIds) {
  ASSERT_TRUE(SubvolCreate(At("a")));
  WriteMiB(At("a/f"), 1);
  ASSERT_EQ(::mkdir(At("plain").c_str(), 0755), 0);

  ASSERT_TRUE(SnapshotTake(At("a"), At("ro"), {fs::WithReadonly()}));
  ASSERT_TRUE(SnapshotTake(At("a"), At("rw")));
  struct stat st {};
  EXPECT_EQ(::stat(At("ro/f").c_str(), &st), 0) << "snapshot holds the source's files";
  EXPECT_EQ(CreateErrno(At("ro")), EROFS);
  EXPECT_EQ(CreateErrno(At("rw")), 0);

  ASSERT_TRUE(PropertySet(At("rw"), "ro", "true"));
  EXPECT_EQ(CreateErrno(At("rw")), EROFS);

  struct IdCase {
    std::string path;
    std::string want;
  } ids[] = {{v_, "0/5"}, {At("a"), "0/256"}, {At("ro"), "0/257"}, {At("rw/"), "0/258"}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.path);
    auto id = GetSubvolId(c.path);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, c.want);
  }

  // btrfs itself answers 5 for the plain directory; the layer must not.
  struct NotCase {
    std::string path;
    std::string text;
  } nots[] = {
      {At("plain"), "inspect rootid: /volume1/plain: not a btrfs subvolume"},
      {At("a/f"), "inspect rootid: /volume1/a/f: not a btrfs subvolume"},
      {"/run", "inspect rootid: /run: not a btrfs subvolume"},
  };
  for (const auto& c : nots) {
    SCOPED_TRACE(c.path);
    auto id = GetSubvolId(c.path);
    ASSERT_FALSE(id);
    EXPECT_TRUE(Is(id.error(), kNotSubvolume));
    EXPECT_EQ(id.error().text(), c.text);
  }
  auto missing = GetSubvolId(At("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "inspect rootid: statfs /volume1/nope: no such file or directory");

  ASSERT_TRUE(SubvolDelete(At("rw"), "0/258"));
  EXPECT_NE(::stat(At("rw").c_str(), &st), 0);
}

TEST_F(BtrfsTool, QgroupsLimitsAndMembership) {
  ASSERT_TRUE(EnableQuota(v_));
  ASSERT_TRUE(SubvolCreate(At("a")));  // 0/256
  ASSERT_TRUE(SubvolCreate(At("b")));  // 0/257
  ASSERT_TRUE(CreateQuota("1/100", v_));
  ASSERT_TRUE(AssignQuota("0/256", "1/100", v_));
  ASSERT_TRUE(AssignQuota("0/257", "1/100", v_));
  EXPECT_EQ(RowOf("1/100")[kChild], "0/256,0/257");
  EXPECT_EQ(RowOf("0/256")[kParent], "1/100");

  // Accepted limits as btrfs stores them; the group id form and the path
  // form reach the same qgroup. The tiny limit goes to b, last: once a
  // qgroup's limit is below what it already holds, kernel 6.18 refuses any
  // further limit on it ("ERROR: unable to limit requested quota group:
  // Disk quota exceeded", btrfs-progs v6.2), "none" included.
  struct LimitCase {
    const char* limit;
    std::string path;
    std::vector<fs::Option> options;
    const char* id;
    const char* want;
  } limits[] = {
      {"10G", At("a"), {}, "0/256", "10737418240"},
      {"5m", At("a"), {}, "0/256", "5242880"},
      {"none", v_, {fs::WithGroupId("0/256")}, "0/256", "none"},
      {"10M", At("a"), {}, "0/256", "10485760"},
      {"123", v_, {fs::WithGroupId("0/257")}, "0/257", "123"},
  };
  for (const auto& c : limits) {
    SCOPED_TRACE(c.limit);
    auto set = SetQuota(c.limit, c.path, c.options);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(RowOf(c.id)[kMaxReferenced], c.want);
  }

  WriteMiB(At("a/f"), 3);
  auto quota = GetQuotaFast(At("a"), {fs::WithWritesSynced()});
  ASSERT_TRUE(quota) << quota.error();
  EXPECT_EQ(quota->limit, 10 * kMiB);
  EXPECT_GE(quota->usage, 3 * kMiB);
  EXPECT_LT(quota->usage, 4 * kMiB);

  // The fast read answers the qgroup of the subvolume that holds the path
  // (a directory: btrfs-progs v6.2 answers "ERROR: not a directory" for a
  // file).
  ASSERT_EQ(::mkdir(At("a/d").c_str(), 0755), 0);
  auto inside = GetQuotaFast(At("a/d"), {fs::WithWritesSynced()});
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->limit, 10 * kMiB);

  ASSERT_TRUE(RemoveQuota("0/257", "1/100", v_));
  EXPECT_EQ(RowOf("1/100")[kChild], "0/256");
  ASSERT_TRUE(RemoveQuota("0/256", "1/100", v_, {fs::WithRescan()}));
  EXPECT_EQ(RowOf("1/100")[kChild], "-");
  ASSERT_TRUE(RescanQuota(v_, {fs::WithWait()}));
  ASSERT_TRUE(DestroyQuota("1/100", v_));
  EXPECT_EQ(RowOf("1/100")[kId], "");

  // The kernel drops the level-0 qgroup with the subvolume; the delete
  // still succeeds (see SubvolDelete).
  ASSERT_TRUE(SubvolDelete(At("b"), "0/257"));
  EXPECT_EQ(RowOf("0/257")[kId], "");
}

// While a rescan runs, `qgroup remove` unlinks the child but fails the
// rescan it asks for ("Operation now in progress", exit 255): a success.
// A relation that really stays is still an error.
TEST_F(BtrfsTool, RemoveDuringARescanCountsWhenTheRelationIsGone) {
  ASSERT_TRUE(EnableQuota(v_));
  ASSERT_TRUE(SubvolCreate(At("a")));  // 0/256
  // Enough extents that a rescan outlasts the next command.
  for (int i = 0; i < 20000; ++i) std::ofstream(At("a/f" + std::to_string(i))) << std::string(3000, 'x');
  ::sync();
  // A member that shares all its data: unlinking it needs a rescan.
  ASSERT_TRUE(SnapshotTake(At("a"), At("s"), {fs::WithReadonly()}));  // 0/257
  ASSERT_TRUE(CreateQuota("1/100", v_));
  ASSERT_TRUE(AssignQuota("0/257", "1/100", v_));

  // What the tool itself does: exit 255 with the relation gone.
  ASSERT_TRUE(RescanQuota(v_));
  auto raw = process::Run(kBtrfs, {"qgroup", "remove", "--", "0/257", "1/100", v_});
  ASSERT_TRUE(raw) << raw.error();
  if (raw->success()) GTEST_SKIP() << "the rescan ended before the remove ran";
  EXPECT_THAT(raw->output, HasSubstr("Operation now in progress"));
  ASSERT_TRUE(RescanQuota(v_, {fs::WithWait()}));
  EXPECT_EQ(RowOf("1/100")[kChild], "-");

  ASSERT_TRUE(AssignQuota("0/257", "1/100", v_));
  ASSERT_TRUE(RescanQuota(v_));
  auto removed = RemoveQuota("0/257", "1/100", v_, {fs::WithRescan()});
  EXPECT_TRUE(removed) << removed.error();
  ASSERT_TRUE(RescanQuota(v_, {fs::WithWait()}));
  EXPECT_EQ(RowOf("1/100")[kChild], "-");

  // A child that is not in the group is refused, rescan running or not.
  ASSERT_TRUE(RescanQuota(v_));
  auto stray = RemoveQuota("0/5", "1/100", v_, {fs::WithRescan()});
  EXPECT_FALSE(stray);
}

TEST_F(BtrfsTool, UnlimitedAndEffectiveQuota) {
  ASSERT_TRUE(EnableQuota(v_));
  ASSERT_TRUE(SubvolCreate(At("a")));
  WriteMiB(At("a/f"), 2);
  ::sync();
  auto fsu = fs::Statfs(v_);
  ASSERT_TRUE(fsu) << fsu.error();

  auto plain = GetQuotaFast(At("a"), {fs::WithWritesSynced()});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->limit, -1);
  auto fs_limit = GetQuotaFast(At("a"), {fs::WithFsLimit()});
  ASSERT_TRUE(fs_limit) << fs_limit.error();
  EXPECT_EQ(fs_limit->limit, fsu->total);

  // A limit above the filesystem's size is clamped to it, and usage rises
  // to the filesystem's use, so limit - usage is the free space.
  ASSERT_TRUE(SetQuota("1T", At("a")));
  auto before = fs::Statfs(v_);
  auto effective = GetQuotaFast(At("a"), {fs::WithWritesSynced(), fs::WithEffectiveView()});
  auto after = fs::Statfs(v_);
  ASSERT_TRUE(effective && before && after);
  EXPECT_EQ(effective->limit, before->total);
  EXPECT_GE(effective->usage, std::min(before->used, after->used));
  EXPECT_LE(effective->usage, std::max(before->used, after->used));

  // Nothing at the level asked for is no quota at all.
  auto none = GetQuota(v_, {fs::WithLevel(3)});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->limit, 0);
  EXPECT_EQ(none->usage, 0);
}

TEST_F(BtrfsTool, SnapshotCoverage) {
  ASSERT_TRUE(EnableQuota(v_));
  ASSERT_TRUE(SubvolCreate(At("a")));  // 0/256
  WriteMiB(At("a/f"), 3);
  ASSERT_TRUE(SnapshotTake(At("a"), At("s"), {fs::WithReadonly()}));  // 0/257
  WriteMiB(At("a/g"), 2);
  ::sync();
  ASSERT_TRUE(CreateQuota("1/500", v_));
  ASSERT_TRUE(AssignQuota("0/256", "1/500", v_));
  ASSERT_TRUE(AssignQuota("0/257", "1/500", v_));
  ASSERT_TRUE(RescanQuota(v_, {fs::WithWait()}));

  auto coverage = SnapshotCoverageGet({"0/256", "0/257"}, "1/500", v_);
  ASSERT_TRUE(coverage) << coverage.error();
  // f is in both, g only in a.
  EXPECT_GE(coverage->shared, 3 * kMiB);
  EXPECT_LT(coverage->shared, 4 * kMiB);
  EXPECT_GE(coverage->exclusive, 2 * kMiB);
  EXPECT_LT(coverage->exclusive, 3 * kMiB);

  auto missing = SnapshotCoverageGet({"0/256"}, "1/501", v_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kCoverageReference));
  EXPECT_EQ(missing.error().text(), "/volume1: coverage reference");
}

TEST_F(BtrfsTool, CommandFailuresCarryBtrfsWords) {
  ASSERT_TRUE(SubvolCreate(At("a")));
  ASSERT_EQ(::mkdir(At("plain").c_str(), 0755), 0);
  auto not_enabled = QgroupList(v_);
  ASSERT_FALSE(not_enabled);
  EXPECT_EQ(not_enabled.error().text(), "/volume1: ERROR: can't list qgroups: quotas not enabled\n");
  EXPECT_TRUE(HasCode(not_enabled.error(), 1));

  ASSERT_TRUE(EnableQuota(v_));
  ASSERT_TRUE(CreateQuota("1/100", v_));
  struct Case {
    const char* label;
    Result<> got;
    std::string text;
  } cases[] = {
      {"enable off btrfs", EnableQuota("/run"), "/run: ERROR: not a btrfs filesystem: /run\n"},
      {"rescan off btrfs", RescanQuota("/run"), "/run: ERROR: not a btrfs filesystem: /run\n"},
      {"create an existing qgroup", CreateQuota("1/100", v_),
       "/volume1,1/100: ERROR: unable to create quota group: File exists\n"},
      {"destroy a missing qgroup", DestroyQuota("1/7", v_),
       "/volume1: ERROR: unable to destroy quota group: No such file or directory\n"},
      {"assign a missing qgroup", AssignQuota("0/999", "1/100", v_),
       "/volume1: ERROR: unable to assign quota group: Invalid argument\n"},
      {"remove what is not assigned", RemoveQuota("0/256", "1/100", v_),
       "/volume1: ERROR: unable to assign quota group: No such file or directory\n"},
      {"limit a missing qgroup", SetQuota("10M", v_, {fs::WithGroupId("0/999")}),
       "/volume1: ERROR: unable to limit requested quota group: No such file or directory\n"},
      {"create over a directory", SubvolCreate(At("plain")),
       "/volume1/plain: ERROR: target path already exists: /volume1/plain\n"},
      {"delete a directory", SubvolDelete(At("plain"), "0/999"),
       "/volume1/plain: ERROR: Not a Btrfs subvolume: Invalid argument\n"},
      {"snapshot of nothing", SnapshotTake(At("nope"), At("s")),
       "/volume1/nope: ERROR: Could not statfs: No such file or directory\n"},
      {"property of a directory", PropertySet(At("plain"), "ro", "true"),
       "/volume1/plain: ERROR: Could not get subvolume flags: Invalid argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().text(), c.text);
    EXPECT_TRUE(HasCode(c.got.error(), 1));
  }
}

TEST_F(BtrfsTool, RejectedOperandsRunNothing) {
  ASSERT_TRUE(EnableQuota(v_));
  ASSERT_TRUE(SubvolCreate(At("a")));
  ASSERT_TRUE(SetQuota("10M", At("a")));
  // With the old unanchored check, G10 and nonesuch reached btrfs.
  for (const char* limit : {"10X", "10GB", "", "G10", "nonesuch", "none10", "-h", "1 G", "10M\n"}) {
    SCOPED_TRACE(limit);
    auto set = SetQuota(limit, At("a"));
    ASSERT_FALSE(set);
    EXPECT_TRUE(Is(set.error(), kInvalidLimit));
    EXPECT_EQ(set.error().text(), "invalid parameter <limit>");
  }
  EXPECT_EQ(RowOf("0/256")[kMaxReferenced], "10485760");

  struct Case {
    const char* label;
    Result<> got;
    const char* text;
  } cases[] = {
      {"relative path", SubvolCreate("volume1/x"), "invalid path \"volume1/x\""},
      {"option as path", EnableQuota("--help"), "invalid path \"--help\""},
      {"empty path", PropertySet("", "ro", "true"), "invalid path \"\""},
      {"id as option", CreateQuota("-h", v_), "invalid qgroup id \"-h\""},
      {"id with words", AssignQuota("0/256 1/1", "1/100", v_), "invalid qgroup id \"0/256 1/1\""},
      {"malformed group id", SetQuota("10M", v_, {fs::WithGroupId("0/x")}),
       "invalid qgroup id \"0/x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().text(), c.text);
  }
  struct stat st {};
  EXPECT_NE(::stat("volume1/x", &st), 0);
}

// Outputs this btrfs-progs does not give (v6.2 exits 0 after the warning),
// from a stand-in bound over /bin/btrfs in the sandbox's mount namespace.
TEST(BtrfsToolOutput, MembershipToleratesOnlyTheRescanWarning) {
  sandbox::Require();
  struct Case {
    const char* label;
    const char* script;
    bool ok;
    const char* text;
  } cases[] = {
      {"warning and exit 1",
       "echo 'WARNING: quotas may be inconsistent, rescan needed' >&2; exit 1", true, ""},
      {"other error", "echo 'ERROR: unable to assign quota group: Invalid argument' >&2; exit 1",
       false, "/v: ERROR: unable to assign quota group: Invalid argument\n"},
      {"killed", "kill -KILL $$", false, "/v: signal: killed: "},
  };
  const std::string fake = "/run/btrfs-stand-in";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::ofstream out(fake);
      out << "#!/bin/sh\n" << c.script << "\n";
    }
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    ASSERT_EQ(::mount(fake.c_str(), kBtrfs, nullptr, MS_BIND, nullptr), 0) << errno;
    auto assigned = AssignQuota("0/256", "1/100", "/v");
    auto removed = RemoveQuota("0/256", "1/100", "/v");
    ASSERT_EQ(::umount(kBtrfs), 0) << errno;
    for (const auto* got : {&assigned, &removed}) {
      EXPECT_EQ(got->has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(got->error().text(), c.text);
      }
    }
  }
}

TEST(BtrfsToolOutput, StatfsFigures) {
  sandbox::Volumes vols(1);
  const std::string v = vols.path(1);
  auto before = fs::Statfs(v);
  ASSERT_TRUE(before) << before.error();
  EXPECT_GT(before->total, 200 * kMiB);
  EXPECT_LE(before->total, 256 * kMiB);
  {
    std::ofstream out(v + "/f", std::ios::binary);
    out << std::string(8 * kMiB, 'x');
  }
  ::sync();
  auto after = fs::Statfs(v);
  ASSERT_TRUE(after) << after.error();
  EXPECT_GE(after->used - before->used, 8 * kMiB);

  auto missing = fs::Statfs(v + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "/volume1/nope: no such file or directory");
}

}  // namespace
}  // namespace vsk::btrfs
