// Option functions applied in order to a fresh record.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "drive/options.h"
#include "talvo/drive/config/v1/vsk.pb.h"

namespace vsk::drive {
namespace {

namespace pb = talvo::drive::config::v1;

// Applying no options gives empty strings and vectors, level 0, and false flags. It also gives the
// unspecified mount type, empty statfs and properties, and mode 0.
TEST(OptionsTest, FreshRecordIsAllZero) {
  const Options o = ApplyOptions({});
  EXPECT_TRUE(o.group_id.empty());
  EXPECT_TRUE(o.path.empty());
  EXPECT_TRUE(o.paths.empty());
  EXPECT_EQ(o.level, 0);
  // All eight flags are checked in one expression, so the assertion fails if any one of them is
  // true.
  EXPECT_FALSE(o.rescan || o.optimistic_search || o.fs_sync || o.copy_on_write || o.relevant ||
               o.write_perm || o.deferred_deletion || o.effective_view);
  EXPECT_EQ(o.mount_type, pb::ECRYPTFS_MOUNT_TYPE_UNSPECIFIED);
  // statfs is an optional and properties a std::any, and both start out empty.
  EXPECT_FALSE(o.statfs.has_value());
  EXPECT_FALSE(o.properties.has_value());
  EXPECT_EQ(o.mode, 0u);
}

TEST(OptionsTest, EachFunctionSetsItsField) {
  Statfs st;
  // The second fsid word is negative, to show that the sign survives into o.statfs.
  st.type = 0x9123683e;
  st.fsid.val = {7, -8};
  // Each field gets its own option here, so order doesn't matter in this call. LaterOptionsWin
  // covers options that set the same field.
  const Options o = ApplyOptions({
      WithGroupId("1/9876543210"),
      WithPath("/p"),
      WithPaths({"/a", "/b"}),
      WithLevel(2),
      WithOptimisicSearch(),
      WithWritesSynced(),
      WithCopyOnWrite(CopyOnWrite::On),
      WithRelevant(),
      WithWritePerm(),
      WithDeferredDeletion(),
      WithCustomDeferredDeletionName("gone"),
      WithCustomDestination("/snap"),
      WithMountType(pb::ECRYPTFS_MOUNT_TYPE_HYBRID),
      WithUser("alice"),
      WithGroup("staff"),
      WithStatfs(st),
      WithRootSubvolume("pool/.talvo-drive"),
      WithProperties(std::string("compression=lz4")),
      WithMode(0770),
      WithEncryptionPassword("secret"),
      WithEffectiveView(),
  });
  EXPECT_EQ(o.group_id, "1/9876543210");
  EXPECT_EQ(o.path, "/p");
  EXPECT_EQ(o.paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(o.level, 2);
  EXPECT_TRUE(o.optimistic_search);
  EXPECT_TRUE(o.fs_sync);
  // CopyOnWrite::On is stored as the bool true.
  EXPECT_TRUE(o.copy_on_write);
  EXPECT_TRUE(o.relevant);
  EXPECT_TRUE(o.write_perm);
  EXPECT_TRUE(o.deferred_deletion);
  EXPECT_EQ(o.custom_deferred_deletion_name, "gone");
  EXPECT_EQ(o.custom_destination, "/snap");
  EXPECT_EQ(o.mount_type, pb::ECRYPTFS_MOUNT_TYPE_HYBRID);
  EXPECT_EQ(o.user, "alice");
  EXPECT_EQ(o.group, "staff");
  ASSERT_TRUE(o.statfs.has_value());
  EXPECT_EQ(o.statfs->type, 0x9123683e);
  EXPECT_EQ(o.statfs->fsid, (Fsid{{7, -8}}));
  EXPECT_EQ(o.root_subvolume_name, "pool/.talvo-drive");
  // any_cast throws if the stored type differs, so WithProperties must keep exactly the
  // std::string it was given.
  EXPECT_EQ(std::any_cast<std::string>(o.properties), "compression=lz4");
  EXPECT_EQ(o.mode, 0770u);
  EXPECT_EQ(o.encryption_password, "secret");
  EXPECT_TRUE(o.effective_view);
  EXPECT_FALSE(o.rescan);  // only the coverage computation sets it
}

TEST(OptionsTest, LaterOptionsWin) {
  struct Case {
    const char* label;
    std::vector<Option> options;
    bool copy_on_write;
    std::string path;
  };
  // Options are applied left to right, so a later one overwrites an earlier one. An empty Option
  // is skipped rather than called, which leaves "/kept" in place.
  const Case cases[] = {
      {"on then off", {WithCopyOnWrite(CopyOnWrite::On), WithCopyOnWrite(CopyOnWrite::Off)},
       false, ""},
      {"off then on", {WithCopyOnWrite(CopyOnWrite::Off), WithCopyOnWrite(CopyOnWrite::On)},
       true, ""},
      {"two paths", {WithPath("/first"), WithPath("/second")}, false, "/second"},
      {"an empty function is skipped", {WithPath("/kept"), Option{}}, false, "/kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Options o = ApplyOptions(c.options);
    EXPECT_EQ(o.copy_on_write, c.copy_on_write);
    EXPECT_EQ(o.path, c.path);
  }
}

}  // namespace
}  // namespace vsk::drive
