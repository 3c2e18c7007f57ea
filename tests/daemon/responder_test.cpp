/*
 * Tests the daemon's request path below the socket. Authorized decides by user name and op, and
 * MaskedText renders messages with secrets hidden. Handler holds one function per op, and
 * Responder parses a serialized Request, runs that op's handler and encodes the Reply. The cases
 * pin down how each handler outcome becomes a status code. They also check that replies equal to
 * the default are sent as the pre-encoded OK bytes.
 */
#include "daemon/responder.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vsk::daemon {
namespace {

TEST(Authorized, OnlyRootAndServiceAccountBelowTheBoundary) {
  struct Case {
    std::string user;
    int op;
    bool ok;
  };
  // Names match exactly: only "root" and "talvo-drive" may run every op. Any other name, the empty
  // one included, is limited to ops such as OP_DISK_FREE and 4242, and "Root" and
  // "talvo-drive-backup" are refused.
  const Case cases[] = {
      {"root", pb::OP_SAMBA_RELOAD, true},
      {"talvo-drive", pb::OP_DRIVE_CREATE, true},
      {"talvo-drive", 4242, true},
      {"alice", pb::OP_SAMBA_RELOAD, false},
      {"alice", pb::OP_FOR_ALL, false},
      {"alice", pb::OP_DISK_FREE, true},
      {"alice", 4242, true},
      {"", pb::OP_LINUX_SERVICESTATE, false},
      {"", pb::OP_DISK_FREE, true},
      {"Root", pb::OP_SAMBA_RELOAD, false},
      {"talvo-drive-backup", pb::OP_SAMBA_RELOAD, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + std::to_string(c.op));
    EXPECT_EQ(Authorized(c.user, c.op), c.ok);
  }
}

TEST(MaskedText, PasswordsNeverAppearInClear) {
  pb::Request req;
  req.set_op(pb::OP_LINUX_USERADD);
  req.mutable_user_add()->set_username("alice");
  req.mutable_user_add()->set_password("hunter2");
  std::string text = MaskedText(req);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("alice"), std::string::npos) << text;
  EXPECT_NE(text.find("******"), std::string::npos) << text;

  // Every message that carries a secret, also nested ones and the backup.
  pb::Request enc;
  // Each request sets only its secret field, so a leak, nested or not, would show as s3cret in the
  // text.
  enc.mutable_drive_create()->set_with_encryption_password("s3cret");
  pb::Request unlock;
  unlock.mutable_drive_encryption_unlock()->set_password("s3cret");
  pb::Request ad;
  ad.mutable_samba_ad_enable()->set_password("s3cret");
  pb::Request rsync;
  rsync.mutable_rsync_user_passwd()->set_password("s3cret");
  pb::DriveConfig backup;
  backup.add_configs()->mutable_linux_config()->add_linux_user()->mutable_password()->set_password(
      "$y$s3cret");
  for (const google::protobuf::Message* m :
       std::initializer_list<const google::protobuf::Message*>{&enc, &unlock, &ad, &rsync, &backup}) {
    std::string t = MaskedText(*m);
    EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
  }
}

class RespondTest : public ::testing::Test {
 protected:
  // A new Responder per call; Respond's result is copied into a std::string while scratch is still
  // in scope, then parsed.
  pb::Reply Call(const handlers::Handler& h, const pb::Request& req, const std::string& user = "root") {
    Responder r(h);
    std::string scratch;
    pb::Reply reply;
    EXPECT_TRUE(reply.ParseFromString(std::string(r.Respond(req.SerializeAsString(), user, scratch))));
    return reply;
  }
};

TEST_F(RespondTest, HandlerOutcomesMapToStatuses) {
  handlers::Handler h;
  ASSERT_TRUE(h.Add(pb::OP_DRIVE_CREATE, [](const pb::Request&) -> handlers::HandlerResult {
    return std::nullopt;
  }));
  ASSERT_TRUE(h.Add(pb::OP_DRIVE_DELETE, [](const pb::Request&) -> handlers::HandlerResult {
    return fail(Error(handlers::kNotFound).wrap("find drive [x]"));
  }));
  ASSERT_TRUE(h.Add(pb::OP_DRIVE_RENAME, [](const pb::Request&) -> handlers::HandlerResult {
    return fail("rename: boom");
  }));
  ASSERT_TRUE(h.Add(pb::OP_DRIVE_QUOTA_SET, [](const pb::Request&) -> handlers::HandlerResult {
    throw std::runtime_error("bug");
  }));
  ASSERT_TRUE(h.Add(pb::OP_DRIVE_QUOTA_GET, [](const pb::Request&) -> handlers::HandlerResult {
    return pb::Reply{};  // every field default
  }));
  struct Case {
    int op;
    pb::StatusCode status;
  };
  // A wrapped kNotFound error still maps to NOT_FOUND. Any other failure or an exception maps to
  // INTERNAL_SERVER_ERROR. Both nullopt and an all-default Reply give OK, and an op without a
  // handler gives NOT_IMPLEMENTED.
  const Case cases[] = {
      {pb::OP_DRIVE_CREATE, pb::STATUS_CODE_OK},
      {pb::OP_DRIVE_DELETE, pb::STATUS_CODE_NOT_FOUND},
      {pb::OP_DRIVE_RENAME, pb::STATUS_CODE_INTERNAL_SERVER_ERROR},
      {pb::OP_DRIVE_QUOTA_SET, pb::STATUS_CODE_INTERNAL_SERVER_ERROR},
      {pb::OP_DRIVE_QUOTA_GET, pb::STATUS_CODE_OK},
      {pb::OP_LINUX_USERRENAME, pb::STATUS_CODE_NOT_IMPLEMENTED},
      {pb::OP_FOR_ALL, pb::STATUS_CODE_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    pb::Request req;
    req.set_op(static_cast<pb::Op>(c.op));
    pb::Reply reply = Call(h, req);
    EXPECT_EQ(reply.status_code(), c.status);
    // In every one of these outcomes the reply carries only a status, no message body.
    EXPECT_EQ(reply.msg_case(), pb::Reply::MSG_NOT_SET);
  }
}

TEST_F(RespondTest, ReplyEncoding) {
  handlers::Handler h;
  Responder r(h);
  std::string scratch;
  // Both nullopt and an all-default Reply come out as the same bytes as fixed(OK), while a reply
  // with content round-trips through Encode.
  EXPECT_EQ(r.Encode(std::nullopt, scratch), r.fixed(pb::STATUS_CODE_OK));
  EXPECT_EQ(r.Encode(pb::Reply{}, scratch), r.fixed(pb::STATUS_CODE_OK));
  pb::Reply with;
  with.set_status_code(pb::STATUS_CODE_OK);
  with.mutable_service_state()->set_state("active");
  pb::Reply back;
  ASSERT_TRUE(back.ParseFromString(std::string(r.Encode(with, scratch))));
  EXPECT_EQ(back.service_state().state(), "active");
}

TEST(Handler, RegistrationRules) {
  handlers::Handler h;
  auto fn = [](const pb::Request&) -> handlers::HandlerResult { return std::nullopt; };
  EXPECT_TRUE(h.Add(pb::OP_DISK_FREE, fn));
  // Add returns false instead of replacing, both for a second registration of an op and for ops
  // that take no handler.
  EXPECT_FALSE(h.Add(pb::OP_DISK_FREE, fn)) << "a duplicate is a start-up error";
  EXPECT_FALSE(h.Add(pb::OP_LINUX_USERRENAME, fn)) << "not an operation with a handler";
  EXPECT_FALSE(h.Add(pb::OP_FOR_ALL, fn));
  EXPECT_NE(h.Ops(pb::OP_DISK_FREE), nullptr);
  // Ops returns nullptr for negative, unregistered and far out-of-range ops alike, so a caller may
  // pass any int.
  for (int op : {-1, 0, 2, 1000, 1002, 1 << 30}) EXPECT_EQ(h.Ops(op), nullptr) << op;
}

}  // namespace
}  // namespace vsk::daemon
