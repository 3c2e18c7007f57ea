// The upward search across a mount of another filesystem type, on a real
// btrfs volume of the sandbox: a tmpfs mounted over a drive's directory
// stands for an ecryptfs mount.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statfs.h>

#include <filesystem>
#include <string>

#include "drive/layout.h"
#include "drive/path_schema.h"
#include "drive/statfs.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/volumes.h"

namespace vsk::drive {
namespace {

TEST(FindEligibleParentSandboxTest, CrossesMountsOfAnotherType) {
  // Both tmpfs mounts give a second filesystem type to cross. One sits inside a drive's ".data",
  // the other on the volume outside the root.
  sandbox::Require();
  sandbox::Volumes volumes(1);
  const std::string R = volumes.path(1) + std::string(kVolumeRootSuffix);
  const std::string data = R + "/Photos/.data";
  std::filesystem::create_directories(data + "/crypt");
  std::filesystem::create_directories(volumes.path(1) + "/outside");
  ASSERT_EQ(::mount("tmpfs", (data + "/crypt").c_str(), "tmpfs", 0, "size=1m"), 0);
  ASSERT_EQ(::mount("tmpfs", (volumes.path(1) + "/outside").c_str(), "tmpfs", 0, "size=1m"), 0);
  // These directories live on the tmpfs, not on btrfs.
  std::filesystem::create_directories(data + "/crypt/inner/deeper");

  auto st = ReadStatfs(R);
  ASSERT_TRUE(st) << st.error();
  // The cases rely on the root itself being btrfs, so the search has a btrfs directory to stop at.
  ASSERT_EQ(st->type, kBtrfsMagic);

  const DefaultPathSchema s(R, R);
  struct Case {
    const char* label;
    std::string path;
    std::string want;
  };
  // Anything on or under the inner mount answers the btrfs directory just above it. A path whose
  // ".." leads out of the root answers the root, even though it ends on a tmpfs.
  const Case cases[] = {
      {"inside the mount", data + "/crypt/inner/deeper", data},
      {"inside the mount, not yet existing", data + "/crypt/inner/new/file", data},
      {"the mount point", data + "/crypt", data},
      {"on btrfs already", data, data},
      {"dot-dot into a mount outside the root", R + "/../../outside/x", R},
      {"dot-dot into the mount inside", R + "/x/../Photos/.data/crypt/inner", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(s.FindEligibleParent(c.path, kBtrfsMagic), c.want);
  }
}

}  // namespace
}  // namespace vsk::drive
