// The operation vocabulary: for each operation, the Request member its
// handler reads, the handler's name and the Reply member it fills on success.
// The dispatcher registers handlers against it; the client library and the
// command line use it to build requests.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "codec/proto.h"

namespace vsk::codec {

struct Operation {
  pb::Op op;
  std::string_view request_member;  // empty: the handler reads no member
  std::string_view handler;
  std::string_view reply_member;  // empty: success carries no result
};

// Every operation that has a handler in the protocol's vocabulary.
std::span<const Operation> Operations();
const Operation* FindOperation(int op);

// The enumeration name of an operation or status, or its decimal digits when
// the number has no name.
std::string OpName(int op);
std::string StatusName(int status);

}  // namespace vsk::codec
