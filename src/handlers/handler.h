// The request dispatcher: the table from operation to handler.
//
// A handler takes the decoded Request and returns a Reply (with status 200
// and its result member), nothing (plain success), or an error. The text of
// an error is logged by the server and never sent; the caller sees 404 when
// the error is, or wraps, kNotFound, and 500 otherwise. An operation without
// an entry is answered 501.
//
// The table is filled once by New and only read afterwards, so handlers may
// look it up from any thread without a lock. Handlers themselves run
// concurrently, also with themselves, and protect what they share.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "codec/proto.h"

namespace vsk::handlers {

// The error that a handler returns for something that does not exist.
inline const Sentinel kNotFound{"not found"};

using HandlerResult = Result<std::optional<pb::Reply>>;
using HandlerFunc = std::function<HandlerResult(const pb::Request&)>;

class Handler {
 public:
  // NewHandler: the table with every operation whose handler is built.
  static Result<Handler> New();
  // An empty table, for servers that register their own operations.
  Handler() = default;

  // Registers fn for op. Only operations of the protocol's vocabulary that
  // carry a handler can be registered, and each only once.
  Result<> Add(pb::Op op, HandlerFunc fn);
  const HandlerFunc* Ops(int op) const;

 private:
  std::vector<HandlerFunc> ops_;  // indexed by operation number
};

}  // namespace vsk::handlers
