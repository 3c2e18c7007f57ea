/*
 * Splits received frames into a 16-byte id and a protobuf body, renders ids as text, and builds
 * outgoing frames with a little-endian length prefix that counts itself. A Packet is filled by Set
 * when a frame arrives and is then reused for the reply: MarshalByte and Marshal overwrite only
 * the body, so the reply frame carries the request's id.
 */
#include "codec/packet.h"

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "base/log.h"
#include "codec/proto.h"

namespace vsk::codec {

void RouteProtobufLogs() {
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string& message) {
        log::Debug("protobuf: {}", message);
      });
}

void Packet::Set(std::string_view bytes) {
  if (bytes.size() < kIdSize) {
    uuid_.assign(bytes);
    return;
  }
  uuid_.assign(bytes.substr(0, kIdSize));
  msg_.assign(bytes.substr(kIdSize));
}

std::string IdText(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping; an id of any other length
    // is printed without a length check.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto b = static_cast<unsigned char>(id[i]);
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string Packet::Id() const { return IdText(uuid_); }

Result<> Packet::Unmarshal(google::protobuf::MessageLite& message) const {
  if (!message.ParseFromString(msg_))
    return fail("proto: cannot parse invalid wire-format data");
  return {};
}

void AppendFrame(std::string& out, std::string_view id, std::string_view body) {
  // The length includes the 4 prefix bytes: a 16-byte id and a 10-byte body give 30, written as 1e
  // 00 00 00.
  auto len = static_cast<uint32_t>(kLengthSize + id.size() + body.size());
  char prefix[4] = {static_cast<char>(len), static_cast<char>(len >> 8),
                    static_cast<char>(len >> 16), static_cast<char>(len >> 24)};
  out.append(prefix, 4);
  out.append(id);
  out.append(body);
}

std::string Packet::Byte() const {
  std::string out;
  out.reserve(kLengthSize + uuid_.size() + msg_.size());
  AppendFrame(out, uuid_, msg_);
  return out;
}

std::string Packet::MarshalByte(std::string_view body) {
  msg_.assign(body);
  return Byte();
}

Result<std::string> Packet::Marshal(const google::protobuf::MessageLite& message) {
  if (!message.SerializeToString(&msg_)) return fail("proto: cannot marshal message");
  return Byte();
}

}  // namespace vsk::codec
