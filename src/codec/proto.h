// The generated wire schema, under a short namespace alias.
#pragma once

#include "talvo/drive/config/v1/vsk.pb.h"

namespace vsk {
namespace pb = ::talvo::drive::config::v1;

namespace codec {
// Sends the protobuf library's own messages (it reports malformed input on
// its own, which is the sender's fault) to our log at debug level.
void RouteProtobufLogs();
}  // namespace codec
}  // namespace vsk
