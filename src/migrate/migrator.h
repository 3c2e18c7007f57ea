// Versioned migrations: an ordered list of steps, each tied to the release
// that introduced it, walked up or down from the version a store records to
// a target version, recording progress after every step.
//
// Steps take whatever arguments the caller of Migrate passes, unchanged: the
// system's steps take none (Migration<>), a drive root's steps take the
// drive options (Migration<std::vector<drive::Option>>, say). Arguments are
// passed by const reference; every step of one run sees the same objects.
//
// Errors: a failed step gives "<step target> upgrade: <cause>" or
// "<step target> downgrade: <cause>"; NewMigrator fails with the error of
// creating the temporary directory, or with ": invalid target" (cause
// kInvalidTarget) when no target can be found. Processes: NewMigrator runs
// /usr/bin/dpkg-query when no valid target is given. Files: the store only.
// Nothing here locks: callers run one migration of a subject at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/semver.h"
#include "migrate/schemer.h"

namespace vsk::migrate {

// The cause of NewMigrator's ": invalid target".
inline const Sentinel kInvalidTarget{"invalid target"};

// The package whose installed version is the default target.
inline constexpr char kPackage[] = "talvo-drive-config";

template <typename... Args>
class Migration {
 public:
  virtual ~Migration() = default;
  // The release that introduced the step.
  virtual semver::Version Target() const = 0;
  [[nodiscard]] virtual Result<> Upgrade(const Args&... args) = 0;
  [[nodiscard]] virtual Result<> Downgrade(const Args&... args) = 0;
};

// Heads every step list: the state in which nothing is recorded. Never
// undone.
template <typename... Args>
class Bottom final : public Migration<Args...> {
 public:
  semver::Version Target() const override { return semver::Version(); }
  Result<> Upgrade(const Args&...) override { return {}; }
  Result<> Downgrade(const Args&...) override { return {}; }
};

// Sorted by ascending target, Bottom first. The migrator trusts the order and
// checks nothing.
template <typename... Args>
using Steps = std::vector<std::unique_ptr<Migration<Args...>>>;

struct Options {
  // Empty means: the installed package's version.
  std::string target;
  std::string xattr_store;
  // Wins over xattr_store when both are set.
  std::string file_store;
  // A target below the stored version then leaves everything as it is.
  bool only_upgrade_allowed = false;
};
using Option = std::function<void(Options&)>;

Option WithTarget(std::string version);
Option WithXattrStore(std::string path);
Option WithFileStore(std::string path);
Option WithOnlyUpgradeAllowed();

namespace detail {

enum class Direction { Up, Down };

struct Setup {
  std::unique_ptr<Schemer> store;
  semver::Version target;  // a core version
  bool only_upgrade_allowed = false;
};

// Applies the options and resolves the store and the target.
[[nodiscard]] Result<Setup> Prepare(const std::vector<Option>& options);

// The walk itself; run(i, direction) runs step i. targets[i] is the target
// of step i.
[[nodiscard]] Result<> Walk(std::span<const semver::Version> targets, Schemer& store,
                            const Setup& setup,
                            const std::function<Result<>(size_t, Direction)>& run);

}  // namespace detail

template <typename... Args>
class Migrator {
 public:
  Migrator(Steps<Args...> steps, detail::Setup setup)
      : steps_(std::move(steps)), setup_(std::move(setup)) {}

  // Brings the store's subject from its recorded version to the target:
  //   - nothing recorded: records the target and runs no step;
  //   - target above: upgrades every step above the recorded version up to
  //     the target, recording each step's target after it succeeds;
  //   - target below: downgrades every step at or below the recorded version
  //     and above the target, last first, recording the target of the step
  //     below after each (unless only upgrades are allowed);
  // and stops at the first failing step, whose predecessor's version stays
  // recorded so that the next run resumes with it. Failed writes of the
  // store are logged and otherwise ignored. Once the walk has reached a step
  // beyond the recorded version (even one beyond the target), the run ends
  // with the info line "vsk migrate <path> from <recorded> to <target>",
  // failed or not.
  [[nodiscard]] Result<> Migrate(const Args&... args) {
    std::vector<semver::Version> targets;
    targets.reserve(steps_.size());
    for (const auto& step : steps_) targets.push_back(step->Target());
    auto run = [&](size_t i, detail::Direction direction) -> Result<> {
      if (direction == detail::Direction::Up) return steps_[i]->Upgrade(args...);
      return steps_[i]->Downgrade(args...);
    };
    return detail::Walk(targets, *setup_.store, setup_, run);
  }

  const std::string& Path() const { return setup_.store->Path(); }
  semver::Version Schema() const { return setup_.store->Schema(); }
  [[nodiscard]] Result<> SetSchema(const semver::Version& version) {
    return setup_.store->SetSchema(version);
  }

 private:
  Steps<Args...> steps_;
  detail::Setup setup_;
};

// Store: a FileSchemer on file_store if set, else an XattrSchemer on
// xattr_store if set, else an XattrSchemer on a new directory "temp*" in the
// system temporary directory (left behind: the store must outlive the run).
// Target: the core of target when it parses, else the core of what
// "dpkg-query --showformat=${Version} --show talvo-drive-config" prints.
template <typename... Args>
[[nodiscard]] Result<Migrator<Args...>> NewMigrator(Steps<Args...> steps,
                                                    const std::vector<Option>& options = {}) {
  auto setup = detail::Prepare(options);
  if (!setup) return std::unexpected(std::move(setup).error());
  return Migrator<Args...>(std::move(steps), *std::move(setup));
}

}  // namespace vsk::migrate
