/*
 * Tests the packet codec and the operations table. Packet splits incoming bytes into a 16-byte id
 * and a body, prints the id as text, frames outgoing messages as length, id and body, and parses
 * bodies as protobuf messages. The table tests check that each operation names real fields of the
 * Request and Reply envelopes.
 */
#include "codec/packet.h"

#include <gtest/gtest.h>

#include "codec/operations.h"
#include "codec/proto.h"

namespace vsk::codec {
namespace {

TEST(Packet, SetSplitsIdAndBody) {
  Packet p;
  // Set takes the first 16 bytes as the id and the remainder as the body.
  p.Set(std::string(16, 'i') + "body");
  EXPECT_TRUE(p.Validate());
  EXPECT_EQ(p.uuid(), std::string(16, 'i'));
  EXPECT_EQ(p.msg(), "body");

  // Fewer than 16 bytes: all become the id, the body stays as it was.
  p.Set("short");
  // The 5-byte id fails Validate, and Set leaves the earlier body in place instead of clearing it.
  EXPECT_FALSE(p.Validate());
  EXPECT_EQ(p.uuid(), "short");
  EXPECT_EQ(p.msg(), "body");
}

TEST(Packet, IdIsTheBytesInStoredOrder) {
  Packet p;
  const unsigned char raw[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  p.Set(std::string(reinterpret_cast<const char*>(raw), 16));
  // The bytes are printed as lowercase hex in the order they are stored, grouped 8-4-4-4-12 with
  // dashes, with no byte swapping inside any group.
  EXPECT_EQ(p.Id(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Packet, ByteLaysOutLengthIdBody) {
  Packet p;
  p.set_uuid(std::string(16, '\x01'));
  std::string frame = p.MarshalByte("xyz");
  // The frame is 4 length bytes, 16 id bytes and 3 body bytes, which makes 23 bytes.
  ASSERT_EQ(frame.size(), 23u);
  // The prefix is little-endian and counts the whole frame, itself included: 0x17 is 23, not the
  // 19 bytes that follow it.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x17\x00\x00\x00", 4));
  EXPECT_EQ(frame.substr(4, 16), std::string(16, '\x01'));
  EXPECT_EQ(frame.substr(20), "xyz");
}

TEST(Packet, EmptyBodyDecodesAsDefaultRequest) {
  Packet p;
  // Exactly 16 bytes leaves an empty body, and empty input parses as a protobuf message with every
  // field at its default.
  p.Set(std::string(16, 'z'));
  pb::Request req;
  ASSERT_TRUE(p.Unmarshal(req));
  EXPECT_EQ(req.op(), pb::OP_UNSPECIFIED);
  EXPECT_EQ(req.msg_case(), pb::Request::MSG_NOT_SET);
}

TEST(Packet, MarshalRoundTripsAndBadBodiesFail) {
  pb::Request req;
  req.set_op(pb::OP_LINUX_SERVICESTATE);
  req.mutable_service_state()->set_service("smbd.service");
  Packet out;
  out.set_uuid(std::string(16, 'q'));
  auto frame = out.Marshal(req);
  ASSERT_TRUE(frame);

  Packet in;
  // Dropping the 4-byte length prefix leaves the id plus body that Set expects.
  in.Set(std::string_view(*frame).substr(4));
  pb::Request got;
  ASSERT_TRUE(in.Unmarshal(got));
  EXPECT_EQ(got.service_state().service(), "smbd.service");

  // A body that protobuf parsing rejects makes Unmarshal return false instead of yielding a
  // partial message.
  in.Set(std::string(16, 'q') + "\xff\xff\xff");
  EXPECT_FALSE(in.Unmarshal(got));
}

TEST(Operations, TableCoversExactlyTheHandledOperations) {
  // The schema has 82 Op values, and the seven in-enum numbers checked below (0, 1, 22, 41, 42,
  // 43, 1000) have no entry, which leaves 75; 80, 999 and 1002 are not in the enum at all.
  EXPECT_EQ(Operations().size(), 75u);
  for (int op : {0, 1, 22, 41, 42, 43, 1000, 80, 999, 1002}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(FindOperation(op), nullptr);
  }
  // Every named member exists in the envelope it belongs to.
  for (const auto& o : Operations()) {
    SCOPED_TRACE(OpName(o.op));
    if (!o.request_member.empty()) {
      // An empty member means the operation carries no sub-message, while a non-empty one must
      // resolve through the generated descriptor, so a misspelt member fails here.
      EXPECT_NE(pb::Request::descriptor()->FindFieldByName(std::string(o.request_member)), nullptr);
    }
    if (!o.reply_member.empty()) {
      EXPECT_NE(pb::Reply::descriptor()->FindFieldByName(std::string(o.reply_member)), nullptr);
    }
  }
  // The table has to match the schema's field name exactly as declared for Reply field 7.
  EXPECT_EQ(FindOperation(pb::OP_SAMBA_SHADOW_SHARE_LIST)->reply_member, "smaba_shadow_share_list");
  EXPECT_EQ(OpName(pb::OP_DISK_FREE), "OP_DISK_FREE");
  // Numbers with no enum name fall back to their decimal text, for both operations and status
  // codes.
  EXPECT_EQ(OpName(4242), "4242");
  EXPECT_EQ(StatusName(500), "STATUS_CODE_INTERNAL_SERVER_ERROR");
  EXPECT_EQ(StatusName(299), "299");
}

}  // namespace
}  // namespace vsk::codec
