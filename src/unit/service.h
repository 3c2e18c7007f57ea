// Control of service-manager units through /bin/systemctl.
//
// A Service holds a unit's canonical name and the last snapshot of its
// properties ("systemctl show"). Every command first looks at the snapshot
// and does nothing when the unit is already where it is asked to be; after a
// command the snapshot is taken again. Commands always name the unit by its
// canonical name, never by the alias a caller passed in.
//
// Programs run: /bin/systemctl only, as "show" <name> and <verb> <name>.
// Errors: "invalid unit name ..." for a name the service manager would not
// accept (nothing runs then); "exit status N: <what systemctl said>" for a
// failed command, with code() N; the runner's error when systemctl cannot be
// started; and the property errors quoted below. Nothing is logged above
// debug level; callers add their own context.
//
// A Service is not shared between threads; each caller makes its own.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vsk::unit {

inline constexpr char kSystemctl[] = "/bin/systemctl";

// A unit's run state: the service manager's ActiveState words.
enum class ServiceState : int {
  kError = -1,
  kInactive = 0,
  kActive = 1,
  kDeactivating = 2,
  kActivating = 3,
  kReloading = 4,
  kFailed = 5,
};

// "inactive", "active", "deactivating", "activating", "reloading", "failed";
// "error" for kError.
std::string_view ServiceStateText(ServiceState state);

// A unit's enablement. Several UnitFileState words map to one value:
// "enabled" and "enabled-runtime" are kEnabled, "masked" and
// "masked-runtime" kMasked, "linked" and "linked-runtime" kLinked.
enum class UnitFileState : int {
  kError = -1,
  kDisabled = 0,
  kEnabled = 1,
  kStatic = 2,
  kMasked = 3,
  kLinked = 4,
};

// The properties of one unit as "systemctl show" printed them.
class Property {
 public:
  Property() = default;
  explicit Property(std::map<std::string, std::string> values) : values_(std::move(values)) {}

  // The unit's canonical name: the first word of Names. Fails with
  // "property Names does not exist" or "property Names is empty".
  [[nodiscard]] Result<std::string> GetName() const;

  // The value of key, or nullptr when systemctl did not print it.
  const std::string* Find(const std::string& key) const;
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// Runs "systemctl show <name>" and parses its standard output, one key=value
// per line. A line without "=" fails with "(<line>) is not a key value pair".
// Warnings systemctl prints on standard error are left out of the parse.
[[nodiscard]] Result<Property> NewProperty(const std::string& name);

class Service {
 public:
  // The canonical name, e.g. "smbd.service" for a service made from "smbd".
  const std::string& Name() const { return name_; }
  const Property& GetProperty() const { return property_; }

  // From the snapshot, which these do not refresh. Errors: "property
  // ActiveState does not exist", "property ActiveState unrecognized", and the
  // same for UnitFileState.
  [[nodiscard]] Result<ServiceState> GetServiceState() const;
  [[nodiscard]] Result<UnitFileState> GetUnitFileState() const;

  // Run only when needed: Start unless active, Stop and Reload unless
  // inactive, Enable unless enabled, Disable unless disabled; Restart always.
  [[nodiscard]] Result<> Start();
  [[nodiscard]] Result<> Stop();
  [[nodiscard]] Result<> Restart();
  [[nodiscard]] Result<> Reload();
  [[nodiscard]] Result<> Enable();
  [[nodiscard]] Result<> Disable();

 private:
  friend Result<Service> NewService(const std::string& name);
  Service(std::string name, Property property)
      : name_(std::move(name)), property_(std::move(property)) {}

  // "systemctl <verb> <Name>", then a fresh snapshot.
  Result<> Run(std::string_view verb);

  std::string name_;
  Property property_;
};

// Checks name, takes a snapshot and learns the canonical name from it.
[[nodiscard]] Result<Service> NewService(const std::string& name);

}  // namespace vsk::unit
