// Removal across mount points and btrfs subvolumes, on real mounts inside
// the sandbox: a mount inside the tree stops the removal with nothing of
// the mounted tree touched, while a subvolume, which only looks like another
// filesystem (its own device number), is removed like any directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "remove/recursive_remove.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/volumes.h"

namespace vsk::remove {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories and writes the file's own path into it.
void WriteFile(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << path;
}

// Uses lstat, so a link counts as present even when its target is not.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(RecursiveRemoveSandbox, StopsAtAMountPointAndLeavesTheMountedTreeAlone) {
  sandbox::Require();
  enum class Kind { BindDirectory, Tmpfs, BindFile };
  struct Case {
    const char* label;
    Kind kind;
    std::string mount_point;  // relative to the tree
    std::string want;         // after "remove path '<tree>' failed: "
    std::optional<std::string> entry;
  };
  const std::vector<Case> cases = {
      {"a bind mount three levels down", Kind::BindDirectory, "a/b/m",
       "remove file 'a/b/m' failed: a/b/m is a mount point; not crossing into it", "a/b/m"},
      {"another filesystem", Kind::Tmpfs, "t",
       "remove file 't' failed: t is a mount point; not crossing into it", "t"},
      // The kernel itself refuses to unlink a mount point.
      {"a file bind-mounted", Kind::BindFile, "a/f",
       "remove file 'a/f' failed: unlink failed: device or resource busy", "a/f"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case builds under its own base directory, so files from one case never share paths with
    // the next.
    const std::string base = "/tmp/case" + std::to_string(n++);
    const std::string tree = base + "/tree";
    const std::string source = base + "/source";
    const std::string point = tree + "/" + c.mount_point;
    for (const char* f : {"/z1", "/a/z2", "/a/b/z3"}) WriteFile(tree + f);
    switch (c.kind) {
      case Kind::BindDirectory:
        WriteFile(source + "/inner/file");
        fs::create_directories(point);
        ASSERT_EQ(::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0);
        break;
      case Kind::Tmpfs:
        fs::create_directories(point);
        ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m"), 0);
        WriteFile(point + "/inner/file");
        break;
      case Kind::BindFile:
        WriteFile(source + "/inner/file");
        WriteFile(point);
        ASSERT_EQ(
            ::mount((source + "/inner/file").c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0);
        break;
    }

    // A sync interval of 0; the failure under test comes from the mount point, not from syncing.
    auto done = RecursiveRemoveWithSync(tree, 0);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "remove path '" + tree + "' failed: " + c.want);
    // The failed entry is given relative to the tree, the same path the error text shows.
    EXPECT_EQ(FailedEntry(done.error()), c.entry);

    // A tmpfs's files live only inside the mount, so they are checked through the mount point. For
    // bind mounts, the source must be untouched, and a bound directory must still show its file
    // through the mount point.
    if (c.kind == Kind::Tmpfs) {
      EXPECT_TRUE(Exists(point + "/inner/file"));
    } else {
      EXPECT_TRUE(Exists(source + "/inner/file"));
      if (c.kind == Kind::BindDirectory) {
        EXPECT_TRUE(Exists(point + "/inner/file"));
      }
    }
    // MNT_DETACH unmounts at once even if the mount is still in use, so the next case starts
    // without it.
    ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0);
  }
}

TEST(RecursiveRemoveSandbox, RefusesATopThatIsAMountPoint) {
  sandbox::Require();
  WriteFile("/tmp/source/file");
  fs::create_directories("/tmp/parent/top");
  ASSERT_EQ(::mount("/tmp/source", "/tmp/parent/top", nullptr, MS_BIND, nullptr), 0);

  // The top is itself a mount point and is refused before anything is removed. No entry inside
  // failed, so the error does not carry the kRemoveFailed mark.
  auto done = RecursiveRemoveWithSync("/tmp/parent/top", 0);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "remove path '/tmp/parent/top' failed: /tmp/parent/top is a mount point; not "
            "crossing into it");
  EXPECT_FALSE(Is(done.error(), kRemoveFailed));
  EXPECT_TRUE(Exists("/tmp/source/file"));
}

TEST(RecursiveRemoveSandbox, RemovesBtrfsSubvolumesInsideTheTree) {
  sandbox::Require();
  sandbox::Volumes volumes(1);
  const std::string tree = volumes.path(1) + "/tree";
  fs::create_directories(tree + "/a");
  for (const auto& sub : {tree + "/a/sub", tree + "/a/sub/nested"}) {
    auto made = process::RunChecked("/bin/btrfs", {"subvolume", "create", sub});
    ASSERT_TRUE(made) << made.error();
  }
  for (const char* f : {"/a/f", "/a/sub/f", "/a/sub/d/f", "/a/sub/nested/f"}) WriteFile(tree + f);
  struct stat outer, inner;
  ASSERT_EQ(::stat((tree + "/a").c_str(), &outer), 0);
  ASSERT_EQ(::stat((tree + "/a/sub").c_str(), &inner), 0);
  // The subvolume reports a device number different from its parent's directory, as a separate
  // filesystem would. Even so, the removal must go through it.
  ASSERT_NE(outer.st_dev, inner.st_dev);  // what a subvolume looks like

  auto done = RecursiveRemoveWithSync(tree, 2);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(Exists(tree));
  // An empty listing shows both subvolumes, including the nested one, were removed along with the
  // files.
  auto list = process::RunChecked("/bin/btrfs", {"subvolume", "list", volumes.path(1)});
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, "");
}

}  // namespace
}  // namespace vsk::remove
