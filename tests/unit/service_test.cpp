// Service control against the fake systemctl of the sandbox: what runs, with
// which name, and what comes back.
#include "unit/service.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/validate.h"

#include "tests/sandbox/fakes/fake_systemctl.h"

namespace vsk::unit {
namespace {

namespace fake = sandbox::fake_systemctl;
using Calls = std::vector<std::vector<std::string>>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The calls made since the log had `from` entries.
Calls CallsSince(size_t from) {
  // Returns nothing when the log has at most `from` entries. For example, with from = 3 and five
  // entries it returns entries 3 and 4.
  Calls all = fake::Calls();
  return from < all.size() ? Calls(all.begin() + static_cast<long>(from), all.end()) : Calls{};
}

Service MustNewService(const std::string& name) {
  auto service = NewService(name);
  // ADD_FAILURE is not fatal, so the test goes on.
  if (!service) ADD_FAILURE() << "NewService(" << name << "): " << service.error();
  return std::move(service).value();
}

using Command = Result<> (Service::*)();

// After the first show, which uses the name as given, every command and every refreshing show must
// use the canonical name from Names.
TEST(Service, CanonicalNameIsUsedForEveryCommand) {
  struct Case {
    std::string given, canonical;
  };
  // nfs-kernel-server and the D-Bus name are aliases the units list after
  // their own names.
  const Case cases[] = {
      {"smbd", "smbd.service"},
      {"nfs-kernel-server", "nfs-server.service"},
      {"dbus-org.freedesktop.Avahi.service", "avahi-daemon.service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // The fake's state is keyed by the canonical name, so an alias must resolve to it.
    fake::SetUnit(c.canonical, "inactive", "disabled");
    size_t from = fake::Calls().size();
    Service service = MustNewService(c.given);
    EXPECT_EQ(service.Name(), c.canonical);
    // The order makes every command run: start an inactive unit, enable a disabled one, reload it
    // now that it is active, restart (which always runs), stop it while active, then disable it
    // while enabled.
    for (Command command : {&Service::Start, &Service::Enable, &Service::Reload, &Service::Restart,
                            &Service::Stop, &Service::Disable}) {
      auto r = (service.*command)();
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    const std::string& n = c.canonical;
    // Each command is followed by a show that refreshes the snapshot.
    EXPECT_EQ(CallsSince(from),
              (Calls{{"show", c.given},
                     {"start", n}, {"show", n},
                     {"enable", n}, {"show", n},
                     {"reload", n}, {"show", n},
                     {"restart", n}, {"show", n},
                     {"stop", n}, {"show", n},
                     {"disable", n}, {"show", n}}));
    // The fake ends inactive and disabled, from the last stop and disable.
    EXPECT_EQ(fake::GetProperty(c.canonical, "ActiveState"), "inactive");
    EXPECT_EQ(fake::GetProperty(c.canonical, "UnitFileState"), "disabled");
  }
}

TEST(Service, CommandsRunOnlyWhenTheUnitIsNotWhereAsked) {
  struct Case {
    const char* label;
    std::string active_state, unit_file_state;
    Command command;
    std::string verb;  // empty: nothing runs
    ServiceState state_after;
    UnitFileState file_state_after;
  };
  using S = ServiceState;
  using U = UnitFileState;
  // The two states "activating" and "failed" count as not where asked, so stop and start run for
  // them. "enabled-runtime" counts as already enabled and reads as kEnabled. "static" and "linked"
  // still run enable and disable; a static unit stays static.
  const Case cases[] = {
      {"start inactive", "inactive", "disabled", &Service::Start, "start", S::kActive, U::kDisabled},
      {"start failed", "failed", "enabled", &Service::Start, "start", S::kActive, U::kEnabled},
      {"start active", "active", "enabled", &Service::Start, "", S::kActive, U::kEnabled},
      {"stop active", "active", "enabled", &Service::Stop, "stop", S::kInactive, U::kEnabled},
      {"stop activating", "activating", "enabled", &Service::Stop, "stop", S::kInactive,
       U::kEnabled},
      {"stop inactive", "inactive", "enabled", &Service::Stop, "", S::kInactive, U::kEnabled},
      {"reload active", "active", "enabled", &Service::Reload, "reload", S::kActive, U::kEnabled},
      {"reload inactive", "inactive", "enabled", &Service::Reload, "", S::kInactive, U::kEnabled},
      {"restart inactive", "inactive", "disabled", &Service::Restart, "restart", S::kActive,
       U::kDisabled},
      {"restart active", "active", "enabled", &Service::Restart, "restart", S::kActive,
       U::kEnabled},
      {"enable disabled", "inactive", "disabled", &Service::Enable, "enable", S::kInactive,
       U::kEnabled},
      {"enable enabled", "active", "enabled", &Service::Enable, "", S::kActive, U::kEnabled},
      {"enable enabled-runtime", "active", "enabled-runtime", &Service::Enable, "", S::kActive,
       U::kEnabled},
      {"enable static", "active", "static", &Service::Enable, "enable", S::kActive, U::kStatic},
      {"disable enabled", "active", "enabled", &Service::Disable, "disable", S::kActive,
       U::kDisabled},
      {"disable linked", "active", "linked", &Service::Disable, "disable", S::kActive,
       U::kDisabled},
      {"disable disabled", "active", "disabled", &Service::Disable, "", S::kActive,
       U::kDisabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake::SetUnit("winbind.service", c.active_state, c.unit_file_state);
    size_t from = fake::Calls().size();
    // A fresh Service per row, so the first show reads the state this row just set.
    Service service = MustNewService("winbind");
    auto r = (service.*c.command)();
    ASSERT_TRUE(r.has_value()) << r.error();
    // The initial show always uses the name as given.
    Calls expected{{"show", "winbind"}};
    // An empty verb means only the initial show ran.
    if (!c.verb.empty()) {
      expected.push_back({c.verb, "winbind.service"});
      expected.push_back({"show", "winbind.service"});
    }
    EXPECT_EQ(CallsSince(from), expected);
    // The snapshot is the one taken after the command.
    EXPECT_EQ(service.GetServiceState(), c.state_after);
    EXPECT_EQ(service.GetUnitFileState(), c.file_state_after);
  }
}

TEST(Service, CommandFailures) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string unit;
    Command command;
    Calls calls;  // after the first "show"
    std::string error;
    // The code is the tool's exit status, or 0 when the state check failed and nothing ran.
    int code;
  };
  const Case cases[] = {
      {"reload of a failed unit runs and fails",
       [] { fake::SetUnit("winbind.service", "failed", "enabled"); }, "winbind", &Service::Reload,
       {{"reload", "winbind.service"}},
       "exit status 1: winbind.service is not active, cannot reload.", 1},
      {"start failure keeps the exit status and the tool's words",
       [] {
         fake::SetUnit("winbind.service", "inactive", "enabled");
         // Makes the fake exit with status 3 for this verb and unit only, printing the tool's
         // message.
         fake::Fail("start", "winbind.service", 3);
       },
       "winbind", &Service::Start, {{"start", "winbind.service"}},
       "exit status 3: Job for winbind.service failed because the control process exited with "
       "error code.\nSee \"systemctl status winbind.service\" and \"journalctl -xeu "
       "winbind.service\" for details.",
       3},
      {"start of a unit that does not exist", [] {}, "nosuch", &Service::Start,
       {{"start", "nosuch.service"}},
       "exit status 5: Failed to start nosuch.service: Unit nosuch.service not found.", 5},
      {"refresh after the command fails",
       [] {
         fake::SetUnit("nfs-server.service", "active", "enabled");
         // Only the canonical name fails; the first show uses the alias.
         fake::Fail("show", "nfs-server.service", 1);
       },
       "nfs-kernel-server", &Service::Stop,
       {{"stop", "nfs-server.service"}, {"show", "nfs-server.service"}},
       "exit status 1: Failed to get properties: Connection timed out", 1},
      {"enable with an enablement word outside the table runs nothing",
       [] { fake::SetUnit("winbind.service", "active", "indirect"); }, "winbind",
       &Service::Enable, {}, "property UnitFileState unrecognized", 0},
      {"disable of a unit without UnitFileState runs nothing", [] {}, "nosuch",
       &Service::Disable, {}, "property UnitFileState does not exist", 0},
      {"start with a run state outside the table runs nothing",
       [] { fake::SetUnit("winbind.service", "maintenance", "enabled"); }, "winbind",
       &Service::Start, {}, "property ActiveState unrecognized", 0},
      {"stop without ActiveState runs nothing",
       // The fake, like systemctl without --all, leaves out empty values.
       [] { fake::SetUnit("winbind.service", "", "enabled"); }, "winbind", &Service::Stop, {},
       "property ActiveState does not exist", 0},
      {"enable with an empty UnitFileState runs nothing",
       [] { fake::AppendToShow("winbind.service", "UnitFileState=\n"); }, "winbind",
       &Service::Enable, {}, "property UnitFileState unrecognized", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Arranges the fake before the Service exists, so the first show already sees it.
    c.arrange();
    size_t from = fake::Calls().size();
    Service service = MustNewService(c.unit);
    auto r = (service.*c.command)();
    ASSERT_FALSE(r.has_value());
    // A failed run's text is "exit status N: " followed by the tool's own standard-error words.
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().code(), c.code);
    // Each row's calls are compared after the show that NewService makes with the given name.
    Calls expected{{"show", c.unit}};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(CallsSince(from), expected);
    // Leave no switch behind for the next row.
    std::filesystem::remove_all(fake::StateDir() + "/fail");
    std::filesystem::remove_all(fake::StateDir() + "/show-append");
  }
}

// NewService parses show's key=value lines. Text on standard error is not parsed, and a show
// failure or an empty Names is returned as the error.
TEST(NewService, ShowOutput) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"a line without '=' fails the parse",
       [] { fake::AppendToShow("smbd", "Warning: this line has no separator\n"); },
       "(Warning: this line has no separator) is not a key value pair"},
      {"warnings on standard error stay out of the parse",
       [] {
         // Only standard error gets the warning; with "ALL" as the unit, the switch also covers
         // smbd's show.
         fake::Warn("show", "ALL",
                    "Warning: The unit file, source configuration file or drop-ins of "
                    "smbd.service changed on disk. Run 'systemctl daemon-reload' to reload "
                    "units.\n");
       },
       ""},
      {"show failing", [] { fake::Fail("show", "ALL", 1); },
       "exit status 1: Failed to get properties: Connection timed out"},
      {"Names empty", [] { fake::AppendToShow("smbd", "Names= \n"); },
       "property Names is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Switches from the previous row are cleared first, so each row sees only its own arrangement.
    for (const char* dir : {"/fail", "/warn", "/show-append"})
      std::filesystem::remove_all(fake::StateDir() + dir);
    c.arrange();
    auto service = NewService("smbd");
    if (c.error.empty()) {
      ASSERT_TRUE(service.has_value()) << service.error();
      EXPECT_EQ(service->Name(), "smbd.service");
      EXPECT_EQ(service->GetServiceState(), ServiceState::kActive);
      // Values keep everything after the first "=".
      const std::string* exec = service->GetProperty().Find("ExecStart");
      ASSERT_NE(exec, nullptr);
      EXPECT_THAT(*exec, StartsWith("{ path=/usr/sbin/smbd ; argv[]=/usr/sbin/smbd --foreground"));
    } else {
      ASSERT_FALSE(service.has_value());
      EXPECT_EQ(service.error().text(), c.error);
    }
  }
}

// GetName trims white space and takes the first word of Names. A missing key and an empty or blank
// value are distinct errors.
TEST(Property, GetName) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> values;
    std::string result;  // name, or error text
    bool ok;
  };
  const Case cases[] = {
      {"first of several", {{"Names", "nfs-server.service nfs-kernel-server.service"}},
       "nfs-server.service", true},
      {"surrounding white space", {{"Names", "\t smbd.service "}}, "smbd.service", true},
      {"absent", {{"Id", "smbd.service"}}, "property Names does not exist", false},
      {"empty", {{"Names", ""}}, "property Names is empty", false},
      {"white space only", {{"Names", "  \t"}}, "property Names is empty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Property is built straight from a map, so no systemctl runs.
    auto name = Property(c.values).GetName();
    ASSERT_EQ(name.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *name : name.error().text(), c.result);
  }
}

TEST(NewService, InvalidUnitNamesRunNothing) {
  // Names rejected before any call: option-like, containing space or control bytes, a path, shell
  // syntax, non-ASCII bytes, or 256 characters. The non-ASCII literal is split so "bd" is not read
  // into the hex escape.
  const std::string bad[] = {
      "",
      "-H",
      "--all",
      "smbd service",
      "smbd\n",
      "smbd\t",
      "smbd.service\x01",
      "../smbd.service",
      "smbd;reboot",
      "$(reboot)",
      "sm\xc3\xa9" "bd",
      std::string(256, 'a'),
  };
  for (const auto& name : bad) {
    SCOPED_TRACE(name);
    auto service = NewService(name);
    ASSERT_FALSE(service.has_value());
    EXPECT_THAT(service.error().text(), StartsWith("invalid unit name \""));
  }
  // The error quotes the name, writing a newline as "\n".
  EXPECT_EQ(NewService("-H").error().text(), "invalid unit name \"-H\"");
  EXPECT_EQ(NewService("smbd\n").error().text(), "invalid unit name \"smbd\\n\"");
  EXPECT_TRUE(fake::Calls().empty());

  // What the service manager's own names look like passes.
  const std::vector<std::string> good_names = {"smbd", "getty@tty1.service",
                                               "dev-disk-by\\x2duuid-1.device", "a:b_c.d-e",
                                               std::string(255, 'a')};
  // 255 characters pass while 256 failed above, which places the length limit exactly between
  // them.
  for (const auto& good : good_names) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(validate::UnitName(good).has_value());
  }
}

}  // namespace
}  // namespace vsk::unit
