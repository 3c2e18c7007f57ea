// Feeds arbitrary bytes, in arbitrary chunks, through what a connection does
// with them: reassembly into frames, validation, request decoding and the
// responder's decode-authorise-dispatch path, as root and as another user.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.h"
#include "codec/packet.h"
#include "codec/proto.h"
#include "codec/stream.h"
#include "daemon/responder.h"
#include "handlers/handler.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refusals are logged at error level; they are expected here.
  vsk::log::SetLevel(vsk::log::Level::Fatal);
  vsk::codec::RouteProtobufLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vsk::handlers::Handler handler;
  static const vsk::daemon::Responder responder(handler);
  if (size == 0) return 0;
  // The first byte picks the chunk size, so splits land everywhere.
  size_t chunk = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  vsk::codec::Stream stream;
  std::string scratch;
  while (!rest.empty()) {
    size_t n = std::min(chunk, rest.size());
    stream.Append(rest.substr(0, n));
    rest.remove_prefix(n);
    for (;;) {
      vsk::codec::Packet packet;
      packet.Set(stream.Slice());
      if (!packet.Validate()) break;
      (void)packet.Id();
      vsk::pb::Request request;
      if (packet.Unmarshal(request)) (void)vsk::daemon::MaskedText(request);
      vsk::pb::Reply reply;
      if (packet.Unmarshal(reply)) (void)vsk::daemon::MaskedText(reply);
      (void)responder.Respond(packet.msg(), "root", scratch);
      (void)responder.Respond(packet.msg(), "nobody", scratch);
      (void)packet.MarshalByte(packet.msg());
    }
  }
  return 0;
}
