// OP_LINUX_SERVICESTATE end to end: the daemon of the sandbox, asked over its
// socket, answering from the fake systemctl.
#include "handlers/service_handlers.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/sandbox/daemon_fixture.h"
#include "tests/sandbox/fakes/fake_systemctl.h"

namespace vsk::handlers {
namespace {

namespace fake = sandbox::fake_systemctl;
using ::testing::HasSubstr;

// An OP_LINUX_SERVICESTATE request for one unit name, sent as given without adding ".service".
pb::Request ServiceStateRequest(const std::string& unit) {
  pb::Request request;
  request.set_op(pb::OP_LINUX_SERVICESTATE);
  request.mutable_service_state()->set_service(unit);
  return request;
}

// Two units are set in the fake before the daemon starts. The others use the fake's existing
// state, and an unknown unit reads as "inactive". Names with and without ".service" must answer
// alike.
TEST(LinuxServiceState, AnswersTheRunState) {
  struct Case {
    std::string unit, state;
  };
  fake::SetUnit("winbind.service", "failed", "enabled");
  fake::SetUnit("rpc-statd.service", "reloading", "enabled");
  const Case cases[] = {
      {"smbd.service", "active"},
      {"smbd", "active"},
      {"nfs-kernel-server", "inactive"},
      {"winbind", "failed"},
      {"rpc-statd.service", "reloading"},
      // A unit the service manager does not know is inactive to it.
      {"nosuch.service", "inactive"},
  };
  // One daemon serves every case.
  sandbox::Daemon daemon;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    auto answer = daemon.client().Send(ServiceStateRequest(c.unit));
    ASSERT_TRUE(answer.ok()) << *answer.error;
    ASSERT_TRUE(answer.reply.has_value());
    EXPECT_EQ(answer.reply->status_code(), pb::STATUS_CODE_OK);
    EXPECT_EQ(answer.reply->service_state().state(), c.state);
  }
}

// Each failure must come back as a 500 reply with the logged error. A run state outside the known
// set still runs "show"; invalid names are rejected before systemctl runs at all.
TEST(LinuxServiceState, FailuresAnswer500) {
  struct Case {
    const char* label;
    std::string unit;
    std::string logged;  // the error the daemon logs
    bool runs_systemctl;
  };
  fake::SetUnit("winbind.service", "maintenance", "enabled");
  const Case cases[] = {
      {"run state outside the table", "winbind",
       "get service state: property ActiveState unrecognized", true},
      {"option as unit name", "--all", R"(new service [--all]: invalid unit name \"--all\")", false},
      {"empty unit name", "", R"(new service []: invalid unit name \"\")", false},
  };
  sandbox::Daemon daemon;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The call count before the request, so only the calls made by this case are compared.
    size_t before = fake::Calls().size();
    auto answer = daemon.client().Send(ServiceStateRequest(c.unit));
    ASSERT_FALSE(answer.ok());
    ASSERT_TRUE(answer.reply.has_value());
    EXPECT_EQ(answer.reply->status_code(), pb::STATUS_CODE_INTERNAL_SERVER_ERROR);
    EXPECT_THAT(daemon.Log(), HasSubstr(c.logged));
    std::vector<std::vector<std::string>> expected;
    // The one expected call shows the unit under the name as given ("winbind"), not the canonical
    // "winbind.service".
    if (c.runs_systemctl) expected.push_back({"show", c.unit});
    auto calls = fake::Calls();
    // The slice from before to the end holds exactly this case's calls.
    EXPECT_EQ(std::vector(calls.begin() + static_cast<long>(before), calls.end()), expected);
  }
}

}  // namespace
}  // namespace vsk::handlers
