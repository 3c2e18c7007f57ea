// The schema is shared with a peer built from its own copy: a renumbered
// field, a lost `optional` or a wrong scalar type compiles fine here and only
// shows up as silently misread messages. These checks read the generated
// descriptors back against the numbers the peer uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codec/proto.h"

namespace vsk {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Rebuilds the Op numbers the peer uses: every value from 0 to 79, then 1000 and 1001, which makes
// 80 plus 2, or 82 values. A gap, a renumbered value or an extra one changes the set.
TEST(Schema, OpNumbersAreContiguousUpToTheLastOperationThenTheBoundaryPair) {
  const EnumDescriptor* op = pb::Op_descriptor();
  std::set<int> want;
  for (int n = 0; n <= 79; ++n) want.insert(n);
  want.insert(1000);
  want.insert(1001);

  std::set<int> got;
  // A set hides duplicate numbers, so the separate count check that follows is what catches an
  // aliased value.
  for (int i = 0; i < op->value_count(); ++i) got.insert(op->value(i)->number());
  EXPECT_EQ(op->value_count(), 82);
  EXPECT_EQ(got, want);

  // The boundary and the one operation above it decide who may call what.
  EXPECT_EQ(pb::OP_FOR_ALL, 1000);
  EXPECT_EQ(pb::OP_DISK_FREE, 1001);
}

// The expected shape of one oneof member: its field number, its field name and the name of its
// message type.
struct OneofMember {
  int number;
  std::string_view name;
  std::string_view type;
};

// Checks the envelope layout both peers rely on. Field 1 is an enum head of the given type, and
// every other field sits in the oneof named msg with the listed number, name and message type. The
// total field count must equal the members plus one, so a field added outside the list fails even
// when every listed member matches.
void ExpectOneof(const Descriptor* message, std::string_view head_name, std::string_view head_type,
                 const std::vector<OneofMember>& members) {
  // ASSERT_* inside a void helper returns only from the helper, and the failure is still recorded
  // on the calling test.
  const FieldDescriptor* head = message->FindFieldByNumber(1);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->name(), head_name);
  ASSERT_EQ(head->type(), FieldDescriptor::TYPE_ENUM);
  EXPECT_EQ(head->enum_type()->name(), head_type);

  const auto* msg = message->FindOneofByName("msg");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->field_count(), static_cast<int>(members.size()));
  EXPECT_EQ(message->field_count(), static_cast<int>(members.size()) + 1);
  for (const auto& m : members) {
    SCOPED_TRACE(std::string(m.name));
    // Looking fields up by number, not by name, is what catches a renumbered field whose name
    // stayed the same.
    const FieldDescriptor* field = message->FindFieldByNumber(m.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), m.name);
    // This rules out a member with the right number that was declared as a plain field outside the
    // oneof.
    EXPECT_EQ(field->containing_oneof(), msg);
    ASSERT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(field->message_type()->name(), m.type);
  }
}

// Request has field 1 as the op head, and fields 2 through 54 each carry one operation's
// arguments.
TEST(Schema, RequestMembers) {
  ExpectOneof(pb::Request::descriptor(), "op", "Op",
              {
                  {2, "dfree", "DFreeTarget"},
                  {3, "drive_create", "DriveCreate"},
                  {4, "drive_delete", "DriveDelete"},
                  {5, "drive_rename", "DriveRename"},
                  {6, "drive_quota_get", "DriveQuotaGet"},
                  {7, "drive_quota_set", "DriveQuotaSet"},
                  {8, "user_del", "UserDel"},
                  {9, "user_add", "UserAdd"},
                  {10, "user_passwd", "UserPasswd"},
                  {11, "user_on", "UserOn"},
                  {12, "user_off", "UserOff"},
                  {13, "samba_admin_add", "SambaAdminAdd"},
                  {14, "samba_admin_delete", "SambaAdminDelete"},
                  {15, "samba_drive_on", "SambaDriveOn"},
                  {16, "samba_drive_off", "SambaDriveOff"},
                  {17, "samba_share_update", "SambaShareUpdate"},
                  {18, "samba_share_delete", "SambaShareDelete"},
                  {19, "service_state", "ServiceStateRequest"},
                  {20, "drive_workspace_init", "DriveWorkspaceInit"},
                  {21, "drive_quota_group_get", "DriveQuotaGroupGet"},
                  {22, "drive_backup", "DriveBackupRequest"},
                  {23, "drive_restore", "DriveRestoreRequest"},
                  {24, "ui_user_completion", "UIUserCompletion"},
                  {25, "drive_snapshot_take", "DriveSnapshotTake"},
                  {26, "drive_snapshot_delete", "DriveSnapshotDelete"},
                  {27, "drive_snapshot_restore", "DriveSnapshotRestore"},
                  {28, "drive_snapshot_coverage_get", "DriveSnapshotCoverageGet"},
                  {29, "ui_user_rollback", "UIUserRollback"},
                  {30, "drive_move_to_trash", "DriveMoveToTrash"},
                  {31, "drive_empty_trash", "DriveEmptyTrash"},
                  {32, "feature", "FeatureRequest"},
                  {33, "samba_shadow_share", "SambaShadowShare"},
                  {34, "drive_deletion_commit", "DriveDeletionCommit"},
                  {35, "drive_ecryptfs_mount", "DriveEcryptfsMount"},
                  {36, "drive_ecryptfs_unmount", "DriveEcryptfsUnmount"},
                  {37, "drive_ecryptfs_mount_find", "DriveEcryptfsMountFind"},
                  {38, "drive_encryption_lock", "DriveEncryptionLock"},
                  {39, "drive_encryption_unlock", "DriveEncryptionUnlock"},
                  {40, "drive_bind_mount", "DriveBindMount"},
                  {41, "nfs_export_config", "NFSExportConfig"},
                  {42, "replace_all_nfs_export_configs", "ReplaceAllNFSExportConfigsRequest"},
                  {43, "samba_user_permission_list", "SambaUserPermissionList"},
                  {44, "drive_workspace_close", "DriveWorkspaceClose"},
                  {45, "samba_ad_enable", "SambaADEnable"},
                  {46, "samba_ad_disable", "SambaADDisable"},
                  {47, "samba_ad_username_map", "SambaADUsernameMap"},
                  {48, "drive_prop_get", "DrivePropGet"},
                  {49, "drive_prop_set", "DrivePropSet"},
                  {50, "rsync_user_add", "RsyncUserAdd"},
                  {51, "rsync_user_del", "RsyncUserDel"},
                  {52, "rsync_user_passwd", "RsyncUserPasswd"},
                  {53, "rsync_config_replace_all", "RsyncConfigReplaceAll"},
                  {54, "samba_user_share", "SambaUserShare"},
              });
}

TEST(Schema, ReplyMembers) {
  // Reply uses status_code as its head, and fields 2 through 14 carry the typed results.
  ExpectOneof(pb::Reply::descriptor(), "status_code", "StatusCode",
              {
                  {2, "dfree", "DFreeStat"},
                  {3, "drive_quota", "DriveQuotaGetResponse"},
                  {4, "service_state", "ServiceStateResponse"},
                  {5, "drive_snapshot_coverage", "DriveSnapshotCoverageGetResponse"},
                  {6, "state", "FeatureStateResponse"},
                  {7, "smaba_shadow_share_list", "SambaShadowShareListResponse"},
                  {8, "drive_ecryptfs_mount_find", "DriveEcryptfsMountFindResponse"},
                  {9, "nfs_export_config_list", "NFSExportConfigListResponse"},
                  {10, "nfs_exportfs_result", "NFSExportfsResult"},
                  {11, "samba_ad_test_result", "SambaADTestResult"},
                  {12, "samba_ad_enable_result", "SambaADEnableResult"},
                  {13, "drive_prop_response", "DrivePropResponse"},
                  {14, "samba_user_share_list", "SambaUserShareListResponse"},
              });
}

// Every message of the schema, the backup file format included.
std::vector<const Descriptor*> AllMessages() {
  // Walks the import graph depth-first, starting from the file that defines Request, and collects
  // the top-level messages of every file in the package.
  std::vector<const Descriptor*> out;
  std::set<const FileDescriptor*> seen;
  std::vector<const FileDescriptor*> todo{pb::Request::descriptor()->file()};
  while (!todo.empty()) {
    const FileDescriptor* file = todo.back();
    todo.pop_back();
    // A file from another package is skipped together with its imports, and the seen set stops a
    // file imported twice from being counted twice.
    if (file->package() != "talvo.drive.config.v1" || !seen.insert(file).second) continue;
    // Only top-level message types are collected, and nested messages are not visited, so the
    // count of 82 refers to top-level messages.
    for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
    for (int i = 0; i < file->dependency_count(); ++i) todo.push_back(file->dependency(i));
  }
  return out;
}

// In proto3, a scalar outside a oneof has explicit presence only when it is declared optional, so
// this set is exactly the list of optional scalars the peer must agree on.
TEST(Schema, ScalarsWithExplicitPresenceAreExactlyTheOptionalOnes) {
  const std::set<std::string> want = {
      "DriveEcryptfsMount.mount_type",
      "DriveEcryptfsMountFind.source",
      "DriveEcryptfsMountFind.target",
      "DriveEncryptionUnlock.mount_type",
      "DriveSnapshotDelete.custom_deferred_deletion_name",
      "DriveSnapshotTake.custom_destination",
      "NFSExportClient.anon_gid",
      "NFSExportClient.anon_uid",
      "NFSExportfsResult.exit_code",
      "Prop.atime",
      "Prop.direct",
      "Prop.quota",
      "Prop.readonly",
      "Prop.refquota",
      "Prop.refreservation",
      "Prop.relatime",
      "Prop.reservation",
  };

  const auto messages = AllMessages();
  // Guards the walk itself: a missed file would shrink the set silently.
  EXPECT_EQ(messages.size(), 82u);

  std::set<std::string> got;
  for (const Descriptor* message : messages) {
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      // Sub-messages and one-of members always track presence; what matters
      // to the peer is which plain scalars do.
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) continue;
      // real_containing_oneof skips true oneofs but not the synthetic oneof that proto3 builds for
      // an optional field, so optional scalars still reach the presence check.
      if (field->real_containing_oneof() != nullptr) continue;
      if (field->has_presence()) got.insert(message->name() + "." + field->name());
    }
  }
  // Names take the form Message.field, and std::set sorts them, so declaration order does not
  // affect the comparison.
  EXPECT_EQ(got, want);
}

TEST(Schema, ExportfsExitCodeIsZigZagEncoded) {
  const FieldDescriptor* field = pb::NFSExportfsResult::descriptor()->FindFieldByName("exit_code");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->number(), 1);
  // Both int32 and sint32 give the same int32 setter in generated code, so only the descriptor
  // shows which encoding the peer will read.
  EXPECT_EQ(field->type(), FieldDescriptor::TYPE_SINT32);

  // A killed exportfs reports -1: one zig-zag byte, not ten bytes of int32.
  pb::NFSExportfsResult result;
  result.set_exit_code(-1);
  // Tag byte 0x08 is field 1 with the varint wire type (1 << 3 | 0), and zig-zag maps -1 to 1;
  // plain int32 would sign-extend -1 to ten varint bytes.
  EXPECT_EQ(result.SerializeAsString(), std::string("\x08\x01", 2));
}

// Checks each enum's value count and highest number against the peer's. StatusCode has 64 values
// reaching 599, so its numbers are sparse. For the two Prop enums, a count one above the highest
// fits values 0 through the highest with no gaps, as long as the numbers are distinct and
// non-negative.
TEST(Schema, EnumSizes) {
  struct Case {
    const EnumDescriptor* e;
    int count;
    int highest;
  };
  const Case cases[] = {
      {pb::StatusCode_descriptor(), 64, 599},
      {pb::PropCompression_descriptor(), 45, 44},
      {pb::PropRecordsize_descriptor(), 17, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e->name());
    EXPECT_EQ(c.e->value_count(), c.count);
    // The running maximum starts at 0, so an enum whose values were all negative would report 0.
    int highest = 0;
    for (int i = 0; i < c.e->value_count(); ++i) highest = std::max(highest, c.e->value(i)->number());
    EXPECT_EQ(highest, c.highest);
  }
}

TEST(Schema, CompressionLevelsFollowTheirOffsets) {
  // zstd level n is n + 3, zstd-fast level n (1..10) is n + 23.
  const EnumDescriptor* e = pb::PropCompression_descriptor();
  for (int n = 1; n <= 19; ++n) {
    SCOPED_TRACE(n);
    const auto* v = e->FindValueByName("PROP_COMPRESSION_ZSTD_" + std::to_string(n));
    ASSERT_NE(v, nullptr);
    // For example, PROP_COMPRESSION_ZSTD_1 is 4 and ZSTD_19 is 22.
    EXPECT_EQ(v->number(), n + 3);
  }
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    const auto* v = e->FindValueByName("PROP_COMPRESSION_ZSTD_FAST_" + std::to_string(n));
    ASSERT_NE(v, nullptr);
    // FAST_1 is 24 and FAST_10 is 33, which stays below the highest value of 44 checked in
    // EnumSizes.
    EXPECT_EQ(v->number(), n + 23);
  }
}

}  // namespace
}  // namespace vsk
