/*
 * Adapts the two workspace requests to the shared drive registry: each checks its path, calls the
 * registry, adds context to a failure and answers plain success.
 */
#include "handlers/drive_handlers.h"

#include "base/validate.h"

namespace vsk::handlers {

HandlerResult driveWorkspaceInit(drive::Registry& drives, const pb::Request& request) {
  const auto& m = request.drive_workspace_init();
  // An invalid path fails before the registry is touched.
  TRY_CTX(validate::Path(m.path()), "workspace init");
  TRY_CTX(drives.WorkspaceInit(m.path(), m.user(), m.group()), fmt::format("workspace init [{}]", m.path()));
  return std::nullopt;
}

HandlerResult driveWorkspaceClose(drive::Registry& drives, const pb::Request& request) {
  const auto& m = request.drive_workspace_close();
  TRY_CTX(validate::Path(m.path()), "workspace close");
  TRY_CTX(drives.WorkspaceClose(m.path()), fmt::format("workspace close [{}]", m.path()));
  return std::nullopt;
}

Result<> RegisterDriveHandlers(Handler& h, std::shared_ptr<drive::Registry> drives) {
  // Each lambda holds its own copy of the shared pointer, so the registry lives as long as a table
  // entry does.
  TRY(h.Add(pb::OP_DRIVE_WORKSPACE_INIT,
            [drives](const pb::Request& r) { return driveWorkspaceInit(*drives, r); }));
  TRY(h.Add(pb::OP_DRIVE_WORKSPACE_CLOSE,
            [drives](const pb::Request& r) { return driveWorkspaceClose(*drives, r); }));
  return {};
}

}  // namespace vsk::handlers
