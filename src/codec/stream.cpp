#include "codec/stream.h"

#include <cstring>

#include "codec/packet.h"

namespace vsk::codec {

void Stream::Append(std::string_view bytes) {
  // Drop what was sliced off before growing, so the buffer holds at most one
  // incomplete frame plus the new chunk.
  if (head_ > 0 && (head_ == buf_.size() || head_ >= buf_.size() / 2)) {
    buf_.erase(0, head_);
    head_ = 0;
  }
  buf_.append(bytes);
}

uint32_t Stream::Peek() const {
  if (size() < kHeaderSize) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + head_);
  uint32_t len = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  // size() can exceed 32 bits only in theory; compare as the wire does.
  if (size() <= UINT32_MAX && len > static_cast<uint32_t>(size())) return 0;
  return len;
}

std::string_view Stream::Slice() {
  uint32_t len = Peek();
  if (len == 0) return {};
  // A declared length of 1 to 3 cannot even hold its own prefix: drop the
  // prefix alone, which yields an empty (invalid) frame.
  size_t take = len < kLengthSize ? kLengthSize : len;
  std::string_view frame(buf_.data() + head_ + kLengthSize, take - kLengthSize);
  // The bytes stay in place until the next Append, so the view stays valid.
  head_ += take;
  return frame;
}

}  // namespace vsk::codec
