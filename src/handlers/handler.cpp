/*
 * Fills and reads the table of handlers, indexed by operation number; New registers each built
 * family once, and Ops is the lookup.
 */
#include "handlers/handler.h"

#include "codec/operations.h"
#include "handlers/drive_handlers.h"
#include "handlers/service_handlers.h"

namespace vsk::handlers {

Result<Handler> Handler::New() {
  Handler h;
  // Each family of operations registers its handlers here as it is built;
  // operations without an entry answer 501.
  TRY(RegisterServiceHandlers(h));
  TRY(RegisterDriveHandlers(h, std::make_shared<drive::Registry>()));
  return h;
}

Result<> Handler::Add(pb::Op op, HandlerFunc fn) {
  if (codec::FindOperation(op) == nullptr)
    return fail("register handler: {} is not an operation with a handler", codec::OpName(op));
  auto index = static_cast<size_t>(op);
  if (index < ops_.size() && ops_[index])
    return fail("register handler: {} registered twice", codec::OpName(op));
  if (!fn) return fail("register handler: {} has no function", codec::OpName(op));
  // Growing fills the new slots with empty functions, which Ops reports as no entry.
  if (index >= ops_.size()) ops_.resize(index + 1);
  ops_[index] = std::move(fn);
  return {};
}

const HandlerFunc* Handler::Ops(int op) const {
  // Negative or out-of-range numbers answer nullptr too; the pointer stays valid as long as the
  // table is not changed.
  if (op < 0 || static_cast<size_t>(op) >= ops_.size() || !ops_[op]) return nullptr;
  return &ops_[op];
}

}  // namespace vsk::handlers
