#include "unit/service.h"

#include "base/validate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/process.h"

namespace vsk::unit {
namespace {

// The service manager refuses longer names (UNIT_NAME_MAX is 256 with the
// terminating NUL).

struct StateWord {
  std::string_view word;
  int value;
};

constexpr std::array<StateWord, 6> kServiceStates{{
    {"inactive", 0},
    {"active", 1},
    {"deactivating", 2},
    {"activating", 3},
    {"reloading", 4},
    {"failed", 5},
}};

constexpr std::array<StateWord, 8> kUnitFileStates{{
    {"disabled", 0},
    {"enabled", 1},
    {"enabled-runtime", 1},
    {"static", 2},
    {"masked", 3},
    {"masked-runtime", 3},
    {"linked", 4},
    {"linked-runtime", 4},
}};

template <size_t N>
Result<int> LookUp(const Property& property, const std::string& key,
                   const std::array<StateWord, N>& table) {
  const std::string* word = property.Find(key);
  if (word == nullptr) return fail("property {} does not exist", key);
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const StateWord& s) { return s.word == *word; });
  if (it == table.end()) return fail("property {} unrecognized", key);
  return it->value;
}

std::string_view Trim(std::string_view s) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// systemctl prints why a command failed on standard error ("Job for
// smbd.service failed because ..."); it goes into the error for the log.
Error CommandFailed(const process::Completed& done, std::string_view said) {
  said = Trim(said);
  std::string text = said.empty() ? done.status() : fmt::format("{}: {}", done.status(), said);
  return Error(std::move(text), done.exited() ? done.exit_code : 0);
}

}  // namespace

std::string_view ServiceStateText(ServiceState state) {
  for (const auto& s : kServiceStates)
    if (s.value == static_cast<int>(state)) return s.word;
  return "error";
}

Result<std::string> Property::GetName() const {
  const std::string* names = Find("Names");
  if (names == nullptr) return fail("property Names does not exist");
  std::string_view rest = Trim(*names);
  if (rest.empty()) return fail("property Names is empty");
  auto end = std::find_if(rest.begin(), rest.end(),
                          [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  return std::string(rest.begin(), end);
}

const std::string* Property::Find(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

Result<Property> NewProperty(const std::string& name) {
  // Every name that comes from a request passes here before it reaches an
  // argument vector.
  TRY(validate::UnitName(name));
  // Only standard output is parsed: systemctl warns on standard error (for
  // example about unit files changed on disk, or when it runs in a chroot),
  // and such a line among the properties would fail the whole parse.
  auto done = TRY(process::Run(kSystemctl, {"show", name}, {process::WithSeparateStderr()}));
  if (!done.success()) return fail(CommandFailed(done, done.error_output));
  if (!done.error_output.empty())
    log::Debug("systemctl show {}: {}", name, Trim(done.error_output));

  std::vector<std::string> lines;
  std::string_view rest = Trim(done.output);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Property(TRY(util::ParseKeyValuePairs(lines)));
}

Result<Service> NewService(const std::string& name) {
  Property property = TRY(NewProperty(name));
  std::string canonical = TRY(property.GetName());
  // The canonical name goes into every later argument vector.
  TRY(validate::UnitName(canonical));
  return Service(std::move(canonical), std::move(property));
}

Result<ServiceState> Service::GetServiceState() const {
  return static_cast<ServiceState>(TRY(LookUp(property_, "ActiveState", kServiceStates)));
}

Result<UnitFileState> Service::GetUnitFileState() const {
  return static_cast<UnitFileState>(TRY(LookUp(property_, "UnitFileState", kUnitFileStates)));
}

Result<> Service::Run(std::string_view verb) {
  auto done = TRY(process::Run(kSystemctl, {std::string(verb), name_}));
  if (!done.success()) return fail(CommandFailed(done, done.output));
  property_ = TRY(NewProperty(name_));
  return {};
}

Result<> Service::Start() {
  if (TRY(GetServiceState()) == ServiceState::kActive) return {};
  return Run("start");
}

Result<> Service::Stop() {
  if (TRY(GetServiceState()) == ServiceState::kInactive) return {};
  return Run("stop");
}

Result<> Service::Restart() { return Run("restart"); }

Result<> Service::Reload() {
  if (TRY(GetServiceState()) == ServiceState::kInactive) return {};
  return Run("reload");
}

Result<> Service::Enable() {
  if (TRY(GetUnitFileState()) == UnitFileState::kEnabled) return {};
  return Run("enable");
}

Result<> Service::Disable() {
  if (TRY(GetUnitFileState()) == UnitFileState::kDisabled) return {};
  return Run("disable");
}

}  // namespace vsk::unit
