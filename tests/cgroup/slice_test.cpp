/*
 * Checks how slice names become cgroup paths. Each dash-separated prefix of a name becomes one
 * nested directory, and a malformed name yields an error that quotes it. The predefined idle group
 * resolves to a management directory under that nested path below /sys/fs/cgroup.
 */
#include <gtest/gtest.h>

#include "cgroup/runner.h"

namespace vsk::cgroup {
namespace {

TEST(SlicePath, NestsEveryDashPrefix) {
  struct Case {
    const char* slice;
    const char* want;  // nullptr: invalid
  };
  // For "app-drive-idle.slice" the prefixes "app", "app-drive" and "app-drive-idle" each get
  // ".slice" and nest in that order. A leading slash is ignored, empty and "/" mean system.slice,
  // and "-.slice" is the root with an empty path.
  const Case cases[] = {
      {"/app-drive-idle.slice", "app.slice/app-drive.slice/app-drive-idle.slice"},
      {"app-drive-idle.slice", "app.slice/app-drive.slice/app-drive-idle.slice"},
      {"user.slice", "user.slice"},
      {"", "system.slice"},
      {"-.slice", ""},
      {"/", "system.slice"},
      {"app-drive-idle", nullptr},
      {".slice", nullptr},
      {"-app.slice", nullptr},
      {"app-.slice", nullptr},
      {"app--drive.slice", nullptr},
      {"app/drive.slice", nullptr},
      {"//app.slice", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slice);
    auto path = SlicePath(c.slice);
    if (c.want) {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(*path, c.want);
    } else {
      ASSERT_FALSE(path) << *path;
      EXPECT_EQ(path.error().text(), fmt::format("invalid slice name: {}", c.slice));
    }
  }
}

TEST(Predefined, IdleIsTheManagementGroupOfTheIdleSlice) {
  ASSERT_EQ(Predefined().size(), 1u);
  const CGroup& idle = Predefined()[0];
  EXPECT_EQ(idle.name, "idle");
  auto dir = Directory(idle);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, "/sys/fs/cgroup/app.slice/app-drive.slice/app-drive-idle.slice/management");
  // The root slice with an empty group resolves to the cgroup mount point itself.
  EXPECT_EQ(Directory({.name = "top", .slice = "-.slice", .group = ""}).value_or("?"),
            "/sys/fs/cgroup");
}

}  // namespace
}  // namespace vsk::cgroup
