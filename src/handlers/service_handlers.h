// The service-state query: OP_LINUX_SERVICESTATE answers a unit's run state
// as the service manager's word ("active", "inactive", ...).
#pragma once

#include "base/error.h"
#include "handlers/handler.h"

namespace vsk::handlers {

// linuxServiceState: reads service_state.service, runs "systemctl show" for
// it, and replies 200 with service_state.state. Errors: "new service
// [<name>]: ..." (an invalid unit name included, in which case nothing
// runs) and "get service state: ...".
HandlerResult linuxServiceState(const pb::Request& request);

// Adds the handlers of this family to h.
[[nodiscard]] Result<> RegisterServiceHandlers(Handler& h);

}  // namespace vsk::handlers
