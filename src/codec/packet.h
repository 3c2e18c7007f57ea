// One frame of the control protocol, without its length prefix.
//
// On the wire a frame is a 4-byte little-endian total length (counting the
// prefix itself), the 16 raw bytes of the request id, then the protobuf body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace vsk::codec {

inline constexpr size_t kLengthSize = 4;
inline constexpr size_t kIdSize = 16;
inline constexpr size_t kHeaderSize = kLengthSize + kIdSize;

class Packet {
 public:
  // Takes one frame without its length prefix: the id is the first 16 bytes
  // and the body the rest. Fewer than 16 bytes all become the id, leaving the
  // body as it was, and the packet then fails Validate.
  void Set(std::string_view bytes);
  bool Validate() const { return uuid_.size() == kIdSize; }
  // The id in canonical 8-4-4-4-12 lower-case form, bytes in stored order.
  std::string Id() const;
  Result<> Unmarshal(google::protobuf::MessageLite& message) const;
  // The whole frame: length, id, body.
  std::string Byte() const;
  std::string MarshalByte(std::string_view body);
  Result<std::string> Marshal(const google::protobuf::MessageLite& message);

  const std::string& uuid() const { return uuid_; }
  const std::string& msg() const { return msg_; }
  void set_uuid(std::string_view id) { uuid_.assign(id); }

 private:
  std::string uuid_;
  std::string msg_;
};

// The 36-character text form of 16 id bytes.
std::string IdText(std::string_view id16);
// Appends a whole frame for the id and body to out.
void AppendFrame(std::string& out, std::string_view id16, std::string_view body);

}  // namespace vsk::codec
