// Drive operations. The handlers share one registry of drive managers, which
// finds the manager of the drive root a request's path lies under.
#pragma once

#include <memory>

#include "base/error.h"
#include "drive/registry.h"
#include "handlers/handler.h"

namespace vsk::handlers {

// driveWorkspaceInit: creates or upgrades the drive root that
// drive_workspace_init.path names, owned by its user and group, and
// registers its manager. A root on a filesystem other than btrfs fails with
// "unsupported filesystem type: 0x..." (ZFS roots: "operation not
// implemented" until ZFS drives are served).
HandlerResult driveWorkspaceInit(drive::Registry& drives, const pb::Request& request);
// driveWorkspaceClose: forgets the manager of the root that
// drive_workspace_close.path names; nothing on disk changes.
HandlerResult driveWorkspaceClose(drive::Registry& drives, const pb::Request& request);

[[nodiscard]] Result<> RegisterDriveHandlers(Handler& h, std::shared_ptr<drive::Registry> drives);

}  // namespace vsk::handlers
