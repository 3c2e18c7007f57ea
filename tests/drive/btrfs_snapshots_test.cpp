// Snapshots, trash, deferred deletion and coverage of the btrfs drive
// manager on a real btrfs volume of the sandbox. Deferred entries are
// removed by the build's own vsk, which the sandbox puts at /usr/sbin/vsk,
// in the "idle" cgroup the sandbox creates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fs/options.h"
#include "tests/drive/btrfs_fixture.h"
#include "tests/testing/files.h"

namespace vsk::drive {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kMiB = 1 << 20;

std::vector<std::string> names(const std::string& dir) {
  auto n = list_names(dir);
  EXPECT_TRUE(n) << n.error();
  return n.value_or(std::vector<std::string>{});
}

// The cgroup2 path in a /proc/<pid>/cgroup file (the "0::" line).
std::string unified_cgroup(const std::string& file) {
  std::istringstream in(testing::FileText(file));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return "";
}

bool qgroup_exists(const std::string& root, const std::string& id) {
  auto rows = btrfs::QgroupList(root, {fs::WithGroupId(id)});
  EXPECT_TRUE(rows) << rows.error();
  return rows && !rows->empty();
}

std::string id_of(const std::string& p) {
  auto id = btrfs::GetSubvolId(p);
  EXPECT_TRUE(id) << id.error();
  return id.value_or("");
}

TEST_F(BtrfsManagerTest, SnapshotTake) {
  Init();
  const auto d = MakeDrive("Photos");
  std::ofstream(d + "/.data/a") << "one";

  ASSERT_TRUE(m->SnapshotTake(d, "daily-1", {}));
  const std::string ro = R + "/.snapshot/Photos/daily-1";
  EXPECT_TRUE(look(ro)->subvolume);
  EXPECT_EQ(testing::FileText(ro + "/.data/a"), "one");
  EXPECT_EQ(CreateErrno(ro), EROFS);

  ASSERT_TRUE(m->SnapshotTake(d, "rw", {WithWritePerm()}));
  EXPECT_EQ(CreateErrno(R + "/.snapshot/Photos/rw"), 0);

  const std::string custom = R + "/.temp/elsewhere";
  ASSERT_TRUE(m->SnapshotTake(d, "unused", {WithCustomDestination(custom)}));
  EXPECT_TRUE(look(custom)->subvolume);

  for (const char* bad : {"", ".", "..", "../escape", "a/b", "-r"}) {
    SCOPED_TRACE(bad);
    auto r = m->SnapshotTake(d, bad, {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("invalid name"));
  }
  EXPECT_EQ(names(R + "/.snapshot/Photos"), (std::vector<std::string>{"daily-1", "rw"}));
  EXPECT_EQ(names(R + "/.snapshot"), (std::vector<std::string>{"Photos", "homes"}));
}

TEST_F(BtrfsManagerTest, SnapshotRestoreSwapsInACopy) {
  Init();
  const auto d = MakeDrive("Photos");
  std::ofstream(d + "/.data/a") << "old";
  ASSERT_TRUE(m->SnapshotTake(d, "s1", {}));
  const std::string snapshot = R + "/.snapshot/Photos/s1";
  std::ofstream(d + "/.data/a") << "new";
  ASSERT_TRUE(m->SetQuota("100M", d, {}));

  // Writable, the replaced drive deleted at once.
  std::string replaced = id_of(d);
  auto r = m->SnapshotRestore(snapshot, d, {WithWritePerm()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::FileText(d + "/.data/a"), "old");
  EXPECT_EQ(CreateErrno(d), 0);
  EXPECT_EQ(m->GetQuota(d, {})->limit, 100 * kMiB);
  EXPECT_FALSE(qgroup_exists(R, replaced));
  EXPECT_EQ(entries(R + "/.temp"), 0u);
  EXPECT_EQ(entries(R + "/.deleted"), 0u);

  // Read-only, the replaced drive handed to deferred deletion.
  std::ofstream(d + "/.data/a") << "newer";
  r = m->SnapshotRestore(snapshot, d, {WithDeferredDeletion()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::FileText(d + "/.data/a"), "old");
  EXPECT_EQ(CreateErrno(d), EROFS);
  EXPECT_EQ(m->GetQuota(d, {})->limit, 100 * kMiB);
  EXPECT_EQ(entries(R + "/.temp"), 0u);
  const auto deferred = names(R + "/.deleted");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(testing::FileText(R + "/.deleted/" + deferred[0] + "/.data/a"), "newer");

  // A failure leaves the drive alone and the copy does not stay behind.
  for (const auto& [from, to] : {std::pair{R + "/.snapshot/Photos/none", d},
                                 std::pair{snapshot, R + "/NoDrive"}}) {
    SCOPED_TRACE(from + " -> " + to);
    EXPECT_FALSE(m->SnapshotRestore(from, to, {}));
    EXPECT_EQ(testing::FileText(d + "/.data/a"), "old");
    EXPECT_EQ(entries(R + "/.temp"), 0u);
    EXPECT_EQ(entries(R + "/.deleted"), 1u);
  }
}

TEST_F(BtrfsManagerTest, DestroyAndDestroyRelevant) {
  Init();
  const auto d = MakeDrive("Photos");
  ASSERT_TRUE(m->SnapshotTake(d, "s1", {}));
  ASSERT_TRUE(m->SnapshotTake(d, "s2", {}));
  const std::string s1 = R + "/.snapshot/Photos/s1";
  const std::string s1_id = id_of(s1);

  ASSERT_TRUE(m->Destroy(s1));
  EXPECT_FALSE(stdfs::exists(s1));
  EXPECT_FALSE(qgroup_exists(R, s1_id));

  // Not a subvolume: left in place, and no error.
  ASSERT_EQ(::mkdir((R + "/plain").c_str(), 0755), 0);
  EXPECT_TRUE(m->Destroy(R + "/plain"));
  EXPECT_TRUE(stdfs::exists(R + "/plain"));

  ASSERT_TRUE(m->DestroyRelevant(d));
  EXPECT_FALSE(stdfs::exists(R + "/.snapshot/Photos"));
  EXPECT_TRUE(look(d)->subvolume);
  // Nothing left to destroy.
  EXPECT_TRUE(m->DestroyRelevant(d));
}

TEST_F(BtrfsManagerTest, BeginDeletionMovesIntoDeleted) {
  Init();
  const auto a = MakeDrive("A");
  ASSERT_TRUE(m->BeginDeletion(a, {}));
  EXPECT_FALSE(stdfs::exists(a));
  auto deferred = names(R + "/.deleted");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].size(), 36u);
  EXPECT_TRUE(look(R + "/.deleted/" + deferred[0])->subvolume);

  const auto b = MakeDrive("B");
  ASSERT_TRUE(m->BeginDeletion(b, {WithCustomDeferredDeletionName("job-7")}));
  EXPECT_TRUE(look(R + "/.deleted/job-7")->subvolume);

  // Taken names and names that are no single element move nothing.
  const auto c = MakeDrive("C");
  for (const char* bad : {"job-7", "..", ".", "a/b", "../../C2", "-x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(m->BeginDeletion(c, {WithCustomDeferredDeletionName(bad)}));
    EXPECT_TRUE(look(c)->subvolume);
  }
  EXPECT_EQ(names(R + "/.deleted").size(), 2u);
}

TEST_F(BtrfsManagerTest, BeginDeletionToTrashTakesTheSnapshots) {
  Init();
  const auto d = MakeDrive("Photos");
  std::ofstream(d + "/.data/a") << "kept";
  ASSERT_TRUE(m->SnapshotTake(d, "s1", {}));
  ASSERT_TRUE(m->SnapshotTake(d, "s2", {}));

  const std::string trash = R + "/.trashcan/Photos-1";
  auto r = m->BeginDeletion(d, {WithPath(trash), WithRelevant()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(stdfs::exists(d));
  EXPECT_FALSE(stdfs::exists(R + "/.snapshot/Photos"));
  EXPECT_EQ(testing::FileText(trash + "/.data/a"), "kept");
  const auto deferred = names(R + "/.deleted");
  ASSERT_EQ(deferred.size(), 2u);
  for (const auto& id : deferred) {
    SCOPED_TRACE(id);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(testing::FileText(R + "/.deleted/" + id + "/.data/a"), "kept");
    // Made writable, so that the removal can empty them.
    EXPECT_EQ(CreateErrno(R + "/.deleted/" + id), 0);
  }
}

TEST_F(BtrfsManagerTest, FailedDriveMoveNamesTheSnapshotsAlreadyMoved) {
  Init();
  const auto d = MakeDrive("Photos");
  ASSERT_TRUE(m->SnapshotTake(d, "s1", {}));
  auto r = m->BeginDeletion(d, {WithPath(R + "/.trashcan/missing/Photos"), WithRelevant()});
  ASSERT_FALSE(r);
  const auto deferred = names(R + "/.deleted");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_THAT(r.error().text(), HasSubstr(deferred[0]));
  EXPECT_THAT(r.error().text(), HasSubstr("no such file or directory"));
  EXPECT_TRUE(look(d)->subvolume);
}

TEST_F(BtrfsManagerTest, CommitDeletionRemovesInTheIdleCgroup) {
  if (!stdfs::exists(sandbox::kIdleCgroup))
    GTEST_SKIP() << "no writable cgroup2 hierarchy in this sandbox";
  // A sync per removed entry makes the removal slow enough to watch.
  ASSERT_EQ(::setenv("VSK_RM_SYNC_EVERY", "1", 1), 0);
  Init();
  const auto d = MakeDrive("Big");
  for (int i = 0; i < 2000; ++i) std::ofstream(d + "/.data/f" + std::to_string(i)) << i;
  ASSERT_TRUE(m->BeginDeletion(d, {WithCustomDeferredDeletionName("big")}));
  const std::string entry = R + "/.deleted/big";

  auto done = std::async(std::launch::async, [&] { return m->CommitDeletion("big"); });
  using namespace std::string_literals;
  const std::string argv = "/usr/sbin/vsk\0rm\0--sync-every\0001\0"s + entry + '\0';
  std::string cgroup;
  while (cgroup.empty() && done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    for (const auto& p : stdfs::directory_iterator("/proc")) {
      if (testing::FileText(p.path() / "cmdline") != argv) continue;
      // Moved into the idle group right after it started.
      cgroup = unified_cgroup(p.path() / "cgroup");
      if (cgroup == "/") cgroup.clear();
    }
  }
  auto r = done.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ("/sys/fs/cgroup" + cgroup, sandbox::kIdleCgroup);
  EXPECT_FALSE(stdfs::exists(entry));
  // The qgroup of a subvolume removed by rmdir stays until the kernel's
  // cleaner has dropped the subvolume (up to a commit interval later), and
  // the kernel destroys it then; the destroy that follows the removal is
  // refused until that moment ("Device or resource busy").
}

TEST_F(BtrfsManagerTest, CommitDeletionRemovesOnlyWhatIsInDeleted) {
  Init();
  const auto d = MakeDrive("Photos");
  for (const char* bad : {"..", ".", "", "a/b", "../Photos", "-r"}) {
    SCOPED_TRACE(bad);
    auto r = m->CommitDeletion(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("invalid name"));
  }
  EXPECT_TRUE(look(d)->subvolume);
  EXPECT_TRUE(stdfs::exists(R + "/.deleted"));
  // Already gone is gone.
  EXPECT_TRUE(m->CommitDeletion("never-there"));

  // A bind mount still inside a deferred drive: the mounted tree survives.
  const std::string outside = "/tmp/outside";
  stdfs::create_directories(outside);
  std::ofstream(outside + "/precious") << "x";
  ASSERT_EQ(::mkdir((d + "/.data/mnt").c_str(), 0755), 0);
  ASSERT_EQ(::mount(outside.c_str(), (d + "/.data/mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_TRUE(m->BeginDeletion(d, {WithCustomDeferredDeletionName("mounted")}));
  auto r = m->CommitDeletion("mounted");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr(".data/mnt"));
  EXPECT_THAT(r.error().text(), HasSubstr("mount point"));
  EXPECT_TRUE(stdfs::exists(outside + "/precious"));
}

TEST_F(BtrfsManagerTest, SnapshotCoverageFigures) {
  Init();
  const std::vector<Option> group{WithGroupId(kCoverageGroupId)};
  auto none = m->SnapshotCoverage(group);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // 8 MiB held by the drive and its snapshot, 4 MiB by the drive alone; a
  // personal drive with 2 MiB and no snapshot.
  const auto d = MakeDrive("Photos");
  WriteMiB(d + "/.data/old", 8);
  ::sync();
  ASSERT_TRUE(m->SnapshotTake(d, "s1", {}));
  WriteMiB(d + "/.data/new", 4, 'y');
  const auto p = MakeDrive("homes/alice");
  WriteMiB(p + "/.data/f", 2, 'z');
  ::sync();

  auto each = m->SnapshotCoverage({WithGroupId(kCoverageGroupId), WithPaths({d, R + "/.temp", p})});
  ASSERT_TRUE(each) << each.error();
  ASSERT_EQ(each->size(), 3u);
  // Tree blocks of the subvolumes come on top of the data.
  auto near = [](std::int64_t got, std::int64_t want) { return got >= want && got < want + kMiB / 2; };
  EXPECT_TRUE(near((*each)[0].shared, 8 * kMiB)) << (*each)[0].shared;
  EXPECT_TRUE(near((*each)[0].exclusive, 4 * kMiB)) << (*each)[0].exclusive;
  EXPECT_EQ((*each)[1], Coverage{});
  EXPECT_TRUE(near((*each)[2].shared, 0)) << (*each)[2].shared;
  EXPECT_TRUE(near((*each)[2].exclusive, 2 * kMiB)) << (*each)[2].exclusive;

  auto total = m->SnapshotCoverage(group);
  ASSERT_TRUE(total) << total.error();
  ASSERT_EQ(total->size(), 1u);
  EXPECT_EQ((*total)[0].shared, (*each)[0].shared + (*each)[2].shared);
  EXPECT_EQ((*total)[0].exclusive, (*each)[0].exclusive + (*each)[2].exclusive);
  EXPECT_FALSE(qgroup_exists(R, kCoverageGroupId));

  // Without the group id every drive fails, which leaves zeros.
  auto ungrouped = m->SnapshotCoverage({WithPaths({d})});
  ASSERT_TRUE(ungrouped) << ungrouped.error();
  EXPECT_EQ(*ungrouped, std::vector<Coverage>{Coverage{}});
}

// Many snapshots make a run long: one qgroup assignment each.
std::string drive_with_snapshots(Manager& m, const std::string& d, int count) {
  for (int i = 0; i < count; ++i) EXPECT_TRUE(m.SnapshotTake(d, "s" + std::to_string(i), {}));
  return d;
}

TEST_F(BtrfsManagerTest, CoverageRunsOneAtATime) {
  Init();
  const auto d = drive_with_snapshots(*m, MakeDrive("Photos"), 30);
  const std::vector<Option> options{WithGroupId(kCoverageGroupId), WithPaths({d})};

  auto first = std::async(std::launch::async, [&] { return m->SnapshotCoverage(options); });
  int refused = 0;
  while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    auto second = m->SnapshotCoverage(options);
    if (second) continue;
    EXPECT_TRUE(Is(second.error(), kResourceUnavailable)) << second.error();
    EXPECT_EQ(second.error().text(), ": resource temporarily unavailable");
    ++refused;
  }
  auto r = first.get();
  if (!r) {
    // The second call came first; then the first was the one refused.
    EXPECT_EQ(r.error().text(), ": resource temporarily unavailable");
    ++refused;
  }
  EXPECT_GT(refused, 0);
}

TEST_F(BtrfsManagerTest, DeletionWaitsForACoverageRun) {
  Init();
  const auto d = drive_with_snapshots(*m, MakeDrive("Photos"), 30);
  const auto other = MakeDrive("Other");
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto run = std::async(std::launch::async, [&] {
      return m->SnapshotCoverage({WithGroupId(kCoverageGroupId), WithPaths({d})});
    });
    bool seen = false;
    while (!seen && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      seen = qgroup_exists(R, kCoverageGroupId);
    if (seen) {
      // The group is formed: the deletion must wait until it is gone again.
      ASSERT_TRUE(m->BeginDeletion(other, {}));
      EXPECT_FALSE(qgroup_exists(R, kCoverageGroupId));
    }
    ASSERT_TRUE(run.get());
    if (seen) return;
  }
  GTEST_SKIP() << "every coverage run ended before its group was seen";
}

}  // namespace
}  // namespace vsk::drive
