// The drive registry and the workspace operations, on real btrfs in the
// sandbox and over the daemon's socket.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/process.h"
#include "base/validate.h"
#include "drive/layout.h"
#include "drive/registry.h"
#include "tests/sandbox/daemon_fixture.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/volumes.h"

namespace vsk {
namespace {

// A path on the sandbox's first volume, and the root name that DeriveRoot looks for.
constexpr char kRoot[] = "/volume1/.srv/.talvo-drive";

// The service group has gid 988, and the service user is a system account with no home directory
// and a nologin shell.
void AddServiceAccount() {
  sandbox::Require();
  ASSERT_TRUE(process::RunChecked("/usr/sbin/groupadd", {"-g", "988", "talvo-drive"}));
  ASSERT_TRUE(process::RunChecked(
      "/usr/sbin/useradd", {"-r", "-M", "-g", "talvo-drive", "-s", "/usr/sbin/nologin", "talvo-drive"}));
}

// DeriveRoot matches on the text, not on whole elements, so ".talvo-drive-old" still yields the
// prefix ending at ".talvo-drive". Relative and empty paths give "".
TEST(DeriveRoot, ShortestPrefixEndingInTheRootName) {
  struct Case {
    const char* path;
    const char* root;
  };
  const Case cases[] = {
      {"/volume1/.srv/.talvo-drive/Photos/.data/x", "/volume1/.srv/.talvo-drive"},
      {"/srv/.talvo-drive", "/srv/.talvo-drive"},
      {"/a/.talvo-drive/b/.talvo-drive/c", "/a/.talvo-drive"},
      {"/volume1/.srv/.talvo-drive-old/x", "/volume1/.srv/.talvo-drive"},
      {"volume1/.srv/.talvo-drive", ""},
      {"/volume1/Photos", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(drive::DeriveRoot(c.path), c.root);
  }
}

TEST(Registry, OneManagerPerFilesystemUntilItsRootVanishes) {
  sandbox::Volumes volumes(1);
  ASSERT_TRUE(std::filesystem::create_directories(kRoot));
  drive::Registry registry;
  // Managers are cached per filesystem, so two paths under the same root get the same manager.
  auto first = registry.ToManager(std::string(kRoot) + "/Photos/.data/x");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->Root(), kRoot);
  auto again = registry.ToManager(std::string(kRoot) + "/homes/alice");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "one filesystem, one manager";

  // Closing forgets it: the next request makes a new one.
  ASSERT_TRUE(registry.WorkspaceClose(kRoot));
  auto fresh = registry.ToManager(kRoot);
  ASSERT_TRUE(fresh);
  EXPECT_NE(first->get(), fresh->get());

  // A root that no longer exists answers the statfs error.
  std::filesystem::remove(kRoot);
  auto gone = registry.ToManager(kRoot);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), std::string("statfs ") + kRoot + ": no such file or directory");
  EXPECT_FALSE(registry.ToManager("relative/.talvo-drive"));
}

TEST(WorkspaceOverSocket, InitCreatesTheRootAndCloseForgetsIt) {
  sandbox::Volumes volumes(1);
  AddServiceAccount();
  sandbox::Daemon daemon;

  // The init request is sent over the daemon's socket, carrying the root path and the service user
  // and group.
  pb::Request init;
  init.set_op(pb::OP_DRIVE_WORKSPACE_INIT);
  init.mutable_drive_workspace_init()->set_path(kRoot);
  init.mutable_drive_workspace_init()->set_user("talvo-drive");
  init.mutable_drive_workspace_init()->set_group("talvo-drive");
  auto answer = daemon.client().Send(init);
  ASSERT_TRUE(answer.ok()) << answer.error->text() << "\n" << daemon.Log();

  struct stat st{};
  ASSERT_EQ(::stat(kRoot, &st), 0);
  // A btrfs subvolume's top directory always has inode 256, so this shows the root was created as
  // a subvolume.
  EXPECT_EQ(st.st_ino, 256u) << "the drive root is a subvolume";
  // Each of these areas must exist as a directory after init.
  for (const char* area : {"homes", ".snapshot", ".trashcan", ".deleted"}) {
    SCOPED_TRACE(area);
    EXPECT_TRUE(std::filesystem::is_directory(std::string(kRoot) + "/" + area));
  }

  pb::Request close;
  close.set_op(pb::OP_DRIVE_WORKSPACE_CLOSE);
  close.mutable_drive_workspace_close()->set_path(kRoot);
  answer = daemon.client().Send(close);
  EXPECT_TRUE(answer.ok()) << daemon.Log();
  // Closing only forgets the manager and changes nothing on disk.
  EXPECT_TRUE(std::filesystem::is_directory(std::string(kRoot) + "/homes")) << "nothing on disk changes";
}

TEST(WorkspaceOverSocket, RefusedRoots) {
  sandbox::Volumes volumes(1);
  ASSERT_EQ(::mkdir("/data/.srv", 0755), 0);  // /data is a tmpfs in the sandbox
  sandbox::Daemon daemon;
  struct Case {
    const char* path;
    const char* logged;
  };
  // There are three refusals: a root on the tmpfs, a path with "..", and a relative path.
  const Case cases[] = {
      {"/data/.srv/.talvo-drive", "unsupported filesystem type: 0x1021994"},
      {"/volume1/.srv/../.talvo-drive", "invalid path"},
      {"relative/.talvo-drive", "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    pb::Request init;
    init.set_op(pb::OP_DRIVE_WORKSPACE_INIT);
    init.mutable_drive_workspace_init()->set_path(c.path);
    auto answer = daemon.client().Send(init);
    ASSERT_TRUE(answer.reply);
    // Each refusal reaches the client only as an internal server error, and the specific reason
    // appears only in the daemon log.
    EXPECT_EQ(answer.reply->status_code(), pb::STATUS_CODE_INTERNAL_SERVER_ERROR);
    EXPECT_NE(daemon.Log().find(c.logged), std::string::npos) << daemon.Log();
  }
  // The refused tmpfs init must not have created the root directory.
  EXPECT_FALSE(std::filesystem::exists("/data/.srv/.talvo-drive"));
}

}  // namespace
}  // namespace vsk
