/*
 * Checks that Stream splits a byte stream into frames built by AppendFrame from an id and a body.
 * Each frame starts with a 4-byte little-endian length that counts the whole frame, prefix
 * included, so an empty body gives 20. Bytes go in with Append and come out with Slice, whose
 * result Packet::Validate accepts or rejects. Peek reports the next frame's declared length, or 0
 * while that frame can't yet be taken. A buffer that is too short or holds only part of a frame
 * must stay untouched.
 */
#include "codec/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/packet.h"

namespace vsk::codec {
namespace {

std::string Id(char fill) { return std::string(kIdSize, fill); }

std::string Frame(char id_fill, std::string_view body) {
  std::string out;
  AppendFrame(out, Id(id_fill), body);
  return out;
}

// Encodes len low byte first, as the frame header carries it; for 0x01020304 the bytes are 04 03
// 02 01.
std::string LengthPrefix(uint32_t len) {
  return {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
          static_cast<char>(len >> 24)};
}

// Takes frames out the way both ends do: slice until one fails validation.
std::vector<Packet> Drain(Stream& s) {
  std::vector<Packet> out;
  for (;;) {
    Packet p;
    p.Set(s.Slice());
    // An empty slice from an incomplete buffer also fails validation, so the loop ends once only a
    // partial frame or nothing is left.
    if (!p.Validate()) return out;
    out.push_back(p);
  }
}

TEST(Stream, TwoFramesInOneChunkComeOutInOrder) {
  Stream s;
  s.Append(Frame('a', "first") + Frame('b', ""));
  auto packets = Drain(s);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].uuid(), Id('a'));
  EXPECT_EQ(packets[0].msg(), "first");
  EXPECT_EQ(packets[1].uuid(), Id('b'));
  EXPECT_EQ(packets[1].msg(), "");
  EXPECT_TRUE(s.empty());
}

TEST(Stream, FrameSplitAtEveryOffsetIsTakenOutOnceComplete) {
  const std::string frame = Frame('c', "body bytes");
  // Every cut from 1 to size-1 lands inside the length, the id or the body, so each part of the
  // frame is tried split in two.
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    Stream s;
    s.Append(frame.substr(0, cut));
    EXPECT_TRUE(Drain(s).empty());
    EXPECT_EQ(s.size(), cut) << "an incomplete frame must stay buffered";
    s.Append(frame.substr(cut));
    auto packets = Drain(s);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].msg(), "body bytes");
  }
}

TEST(Stream, PeekNeedsTwentyBytesAndTheWholeFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t peek;
  };
  // A frame needs at least 20 buffered bytes and all of its declared bytes. A declared 0 never
  // completes. A declared 5, shorter than the header, is still reported, so Slice removes it and
  // Validate rejects it.
  const Case cases[] = {
      {"nothing", "", 0},
      {"19 bytes declaring 19", LengthPrefix(19) + std::string(15, 'x'), 0},
      {"19 bytes declaring 4", LengthPrefix(4) + std::string(15, 'x'), 0},
      {"empty body", Frame('d', ""), 20},
      {"declared longer than buffered", LengthPrefix(30) + std::string(20, 'x'), 0},
      {"declared 2^32-1", LengthPrefix(0xffffffff) + std::string(20, 'x'), 0},
      {"declared 0", LengthPrefix(0) + std::string(20, 'x'), 0},
      {"declared 5, malformed", LengthPrefix(5) + std::string(20, 'x'), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    s.Append(c.bytes);
    EXPECT_EQ(s.Peek(), c.peek);
    if (c.peek == 0) {
      EXPECT_TRUE(s.Slice().empty());
      EXPECT_EQ(s.size(), c.bytes.size()) << "nothing may be removed";
    }
  }
}

TEST(Stream, ShortDeclaredLengthsAreRemovedAndFailValidation) {
  for (uint32_t len = 1; len < 20; ++len) {
    SCOPED_TRACE(len);
    Stream s;
    s.Append(LengthPrefix(len) + std::string(16, 'x') + Frame('e', "next"));
    Packet p;
    p.Set(s.Slice());
    EXPECT_FALSE(p.Validate());
    // 4 + 16 + 24 = 44 bytes go in; Slice takes the declared length but never less than the 4-byte
    // prefix, so len 1 leaves 40, len 10 leaves 34, and the following 24-byte frame stays whole.
    EXPECT_EQ(s.size(), 20 + 24 - std::max<uint32_t>(len, 4));
  }
}

// Each frame is drained as soon as it arrives, and the stream must end with no bytes left over.
TEST(Stream, ManyFramesThroughOneStreamKeepItSmall) {
  Stream s;
  for (int i = 0; i < 10000; ++i) {
    s.Append(Frame('f', std::string(100, 'y')));
    ASSERT_EQ(Drain(s).size(), 1u);
  }
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace vsk::codec
