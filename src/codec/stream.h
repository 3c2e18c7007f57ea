// Bytes received on a connection that have not yet been taken out as frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vsk::codec {

class Stream {
 public:
  void Append(std::string_view bytes);
  // The declared length of the first frame if it is completely buffered,
  // else 0. Nothing is looked at before 20 bytes are buffered.
  uint32_t Peek() const;
  // Removes the first complete frame and returns it without its length
  // prefix, or returns an empty view and changes nothing. A frame declaring
  // fewer than 20 bytes is removed whole and comes back shorter than an id,
  // so it fails Packet::Validate. The view stays valid until the next call.
  std::string_view Slice();
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }

 private:
  std::string buf_;
  size_t head_ = 0;  // bytes before head_ were already sliced off
};

}  // namespace vsk::codec
