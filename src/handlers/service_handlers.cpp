/*
 * Answers the service-state query: builds the unit named in the request, reads its state and
 * replies with the state's text.
 */
#include "handlers/service_handlers.h"

#include <string>

#include <fmt/format.h>

#include "unit/service.h"

namespace vsk::handlers {

HandlerResult linuxServiceState(const pb::Request& request) {
  const std::string& name = request.service_state().service();
  auto service = unit::NewService(name);
  // A failure leaves before any reply is built; the context names the unit.
  if (!service) return fail(std::move(service).error().wrap(fmt::format("new service [{}]", name)));
  auto state = service->GetServiceState();
  if (!state) return fail(std::move(state).error().wrap("get service state"));

  pb::Reply reply;
  reply.set_status_code(pb::STATUS_CODE_OK);
  reply.mutable_service_state()->set_state(std::string(unit::ServiceStateText(*state)));
  return reply;
}

Result<> RegisterServiceHandlers(Handler& h) {
  // The plain function converts to a HandlerFunc.
  return h.Add(pb::OP_LINUX_SERVICESTATE, linuxServiceState);
}

}  // namespace vsk::handlers
