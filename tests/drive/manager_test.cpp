// What every manager inherits: the default answers, the filesystem
// information, the environment cache.
#include <gtest/gtest.h>

#include <sys/statfs.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "drive/manager.h"
#include "talvo/drive/config/v1/prop.pb.h"

namespace vsk::drive {
namespace {

// Never created on disk. BareManager only stores it as its root.
const std::string R = "/volume1/.srv/.talvo-drive";

template <typename T>
Error ErrorOf(const Result<T>& r) {
  // A call that wrongly succeeds turns into an Error reading "succeeded", so the text comparison
  // fails visibly and r.error() is never called on a success.
  return r ? Error("succeeded") : r.error();
}

// A manager that provides nothing of its own.
class BareManager final : public ManagerBase {
 public:
  // The options are folded into one Options record by ApplyOptions before the base is constructed.
  explicit BareManager(const std::vector<Option>& options)
      : ManagerBase(R, ApplyOptions(options)) {}
};

TEST(DefaultOperationTest, UnprovidedOperationsAreNotImplemented) {
  BareManager m({});
  const std::vector<Option> none;
  struct Case {
    const char* op;
    std::function<Error()> call;
  };
  // None of these paths exist. Every operation must fail with the same text and an error that Is()
  // matches as kNotImplemented.
  const Case cases[] = {
      {"BeginDeletion", [&] { return ErrorOf(m.BeginDeletion(R + "/A", none)); }},
      {"BindMount", [&] { return ErrorOf(m.BindMount(R + "/A", R + "/B")); }},
      {"CommitDeletion", [&] { return ErrorOf(m.CommitDeletion("id")); }},
      {"Create", [&] { return ErrorOf(m.Create(R + "/A", "alice", "talvo-drive", none)); }},
      {"Destroy", [&] { return ErrorOf(m.Destroy(R + "/A")); }},
      {"DestroyRelevant", [&] { return ErrorOf(m.DestroyRelevant(R + "/A")); }},
      {"EcryptfsMount", [&] { return ErrorOf(m.EcryptfsMount("pw", R + "/A", R + "/B", none)); }},
      {"EcryptfsUnmount", [&] { return ErrorOf(m.EcryptfsUnmount(R + "/B")); }},
      {"EncryptionLock", [&] { return ErrorOf(m.EncryptionLock(R + "/A")); }},
      {"EncryptionUnlock", [&] { return ErrorOf(m.EncryptionUnlock("pw", R + "/A", none)); }},
      {"GetProperties",
       [&] { return ErrorOf(m.GetProperties(R + "/A", {"compression"})); }},
      {"GetQuota", [&] { return ErrorOf(m.GetQuota(R + "/A", none)); }},
      {"Rename", [&] { return ErrorOf(m.Rename(R + "/A", R + "/B", none)); }},
      {"SetProperties", [&] { return ErrorOf(m.SetProperties(R + "/A", {})); }},
      {"SetQuota", [&] { return ErrorOf(m.SetQuota("10G", R + "/A", none)); }},
      {"SnapshotCoverage",
       [&] { return ErrorOf(m.SnapshotCoverage(none)); }},
      {"SnapshotRestore", [&] { return ErrorOf(m.SnapshotRestore(R + "/s", R + "/A", none)); }},
      {"SnapshotTake", [&] { return ErrorOf(m.SnapshotTake(R + "/A", "s", none)); }},
      {"WorkspaceCheck", [&] { return ErrorOf(m.WorkspaceCheck("talvo-drive", "talvo-drive")); }},
      {"WorkspaceInit", [&] { return ErrorOf(m.WorkspaceInit("talvo-drive", "talvo-drive")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const Error err = c.call();
    EXPECT_EQ(err.text(), "operation not implemented");
    EXPECT_TRUE(Is(err, kNotImplemented));
  }
}

TEST(DefaultOperationTest, GetUsageAnswersStatfs) {
  BareManager m({});
  struct statfs st{};
  ASSERT_EQ(::statfs("/", &st), 0);
  auto usage = m.GetUsage("/");
  ASSERT_TRUE(usage) << usage.error();
  const auto bsize = static_cast<std::int64_t>(st.f_bsize);
  // total is f_blocks times f_bsize; for example, 1000 blocks of 4096 bytes give 4096000.
  EXPECT_EQ(usage->total, static_cast<std::int64_t>(st.f_blocks) * bsize);
  // Blocks reserved for root count as used.
  EXPECT_EQ(usage->used, static_cast<std::int64_t>(st.f_blocks - st.f_bavail) * bsize);

  // A missing path is reported as the path, a colon, and a lowercase error text.
  auto missing = m.GetUsage("/nonexistent-vsk-path");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "/nonexistent-vsk-path: no such file or directory");
}

TEST(DefaultFilesystemInfoTest, FilledByStatfsOptionOrLater) {
  BareManager empty({WithRootSubvolume(R)});
  // Without WithStatfs, the filesystem type is 0 and the fsid is the value-initialised Fsid, while
  // the root subvolume name comes straight from WithRootSubvolume.
  EXPECT_EQ(empty.Fstype(), 0);
  EXPECT_EQ(empty.Fsid(), Fsid{});
  EXPECT_EQ(empty.RootSubvolumeName(), R);

  auto st = ReadStatfs("/");
  ASSERT_TRUE(st) << st.error();
  BareManager with({WithStatfs(*st)});
  EXPECT_EQ(with.Fstype(), st->type);
  EXPECT_EQ(with.Fsid(), st->fsid);

  // What WorkspaceInit does once the root exists.
  empty.filesystem_info().Set(*st);
  // Set replaces the zeroes afterwards, so a manager built before its root exists still ends up
  // with real filesystem information.
  EXPECT_EQ(empty.Fstype(), st->type);
  EXPECT_EQ(empty.Fsid(), st->fsid);

  auto bad = ReadStatfs("");
  ASSERT_FALSE(bad);
  // The message is "statfs " followed by the path, so an empty path leaves a space before the
  // colon.
  EXPECT_EQ(bad.error().text(), "statfs : no such file or directory");
}

TEST(DefaultOsEnvTest, ReadsEachVariableOnce) {
  const char* name = "VSK_DRIVE_TEST_VARIABLE";
  ::unsetenv(name);
  DefaultOsEnv env;
  // An unset variable is cached as "", and a later setenv is not seen by this instance.
  EXPECT_EQ(env.GetEnv(name), "");
  ::setenv(name, "later", 1);
  EXPECT_EQ(env.GetEnv(name), "");  // the first reading stays

  const char* other = "VSK_DRIVE_TEST_OTHER";
  ::setenv(other, "first", 1);
  EXPECT_EQ(env.GetEnv(other), "first");
  ::setenv(other, "second", 1);
  EXPECT_EQ(env.GetEnv(other), "first");

  // Managers share one cache.
  BareManager a({}), b({});
  // Both managers return the same object as SharedOsEnv(), so one cached reading serves every
  // manager.
  EXPECT_EQ(&a.env(), &b.env());
  EXPECT_EQ(&a.env(), SharedOsEnv().get());
}

}  // namespace
}  // namespace vsk::drive
