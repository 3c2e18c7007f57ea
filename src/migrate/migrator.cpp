/*
 * Prepare applies the options, opens the schema store and settles the target version. Walk then
 * compares the version the store records with that target. It runs the ordered steps up or down
 * through the caller's function and records each version reached.
 */
#include "migrate/migrator.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "base/process.h"

namespace vsk::migrate {

Option WithTarget(std::string version) {
  return [version = std::move(version)](Options& o) { o.target = version; };
}
Option WithXattrStore(std::string path) {
  return [path = std::move(path)](Options& o) { o.xattr_store = path; };
}
Option WithFileStore(std::string path) {
  return [path = std::move(path)](Options& o) { o.file_store = path; };
}
Option WithOnlyUpgradeAllowed() {
  return [](Options& o) { o.only_upgrade_allowed = true; };
}

namespace detail {
namespace {

Result<std::string> MakeTempDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / "tempXXXXXX").string();
  // mkdtemp rewrites the XXXXXX in tmpl itself, so tmpl then names the created directory.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error::from_errno("mkdtemp " + tmpl, errno));
  return tmpl;
}

Result<std::unique_ptr<Schemer>> OpenStore(const Options& o) {
  // A file store wins over an xattr store; with neither, the xattrs go on a fresh temporary
  // directory.
  if (!o.file_store.empty()) return std::make_unique<FileSchemer>(o.file_store);
  if (!o.xattr_store.empty()) return std::make_unique<XattrSchemer>(o.xattr_store);
  return std::make_unique<XattrSchemer>(TRY(MakeTempDir()));
}

// The package database's answer is taken as it comes: with this format the
// tool prints the bare version, without a line feed, so anything around it
// (a warning on standard error, say) means the answer is not a version.
std::optional<semver::Version> InstalledVersion() {
  auto ran = process::Run("/usr/bin/dpkg-query",
                          {"--showformat=${Version}", "--show", kPackage});
  if (!ran) {
    log::Debug("installed version of {}: {}", kPackage, ran.error());
    return std::nullopt;
  }
  if (!ran->success()) {
    log::Debug("installed version of {}: dpkg-query: {}: {}", kPackage, ran->status(),
               ran->output);
    return std::nullopt;
  }
  auto v = semver::Version::Parse(ran->output);
  if (!v) {
    log::Debug("installed version of {}: {}", kPackage, v.error());
    return std::nullopt;
  }
  return *v;
}

Result<semver::Version> ResolveTarget(const std::string& option) {
  if (!option.empty()) {
    auto v = semver::Version::Parse(option);
    if (v) return v->Core();
    // An option that does not parse is logged and ignored, and the installed version is tried
    // instead.
    log::Debug("migration target: {}", v.error());
  }
  if (auto installed = InstalledVersion()) return installed->Core();
  return fail(Error(kInvalidTarget).wrap(""));
}

void Store(Schemer& store, const semver::Version& version) {
  // The walk goes on regardless: a step that is not recorded runs again
  // next time, and steps are written to be repeatable.
  if (auto r = store.SetSchema(version); !r)
    log::Warning("migrate {}: record version {}: {}", store.Path(), version, r.error());
}

}  // namespace

Result<Setup> Prepare(const std::vector<Option>& options) {
  Options o;
  for (const auto& option : options) option(o);
  Setup setup;
  setup.store = TRY(OpenStore(o));
  setup.target = TRY(ResolveTarget(o.target));
  setup.only_upgrade_allowed = o.only_upgrade_allowed;
  return setup;
}

Result<> Walk(std::span<const semver::Version> targets, Schemer& store, const Setup& setup,
              const std::function<Result<>(size_t, Direction)>& run) {
  const semver::Version current = store.Schema();
  const semver::Version& target = setup.target;
  bool started = false;

  auto walk = [&]() -> Result<> {
    if (target >= current) {
      // A store that records the zero version gets the target recorded without running any step,
      // and started stays false, so nothing is logged.
      if (current == semver::Version()) {
        Store(store, target);
        return {};
      }
      // Example: steps 1.0.0, 1.1.0, 1.2.0, 2.0.0 with current 1.1.0 and target 2.0.0 skip the
      // first two and run indexes 2 and 3 up, recording 1.2.0 and then 2.0.0.
      for (size_t i = 0; i < targets.size(); ++i) {
        const semver::Version& s = targets[i];
        if (!started) {
          if (s <= current) continue;
          started = true;
        }
        if (s > target) break;
        // A failed step stops the walk; versions already recorded stay, so the next walk resumes
        // after them.
        if (auto r = run(i, Direction::Up); !r)
          return fail(std::move(r).error().wrap(fmt::format("{} upgrade", s)));
        Store(store, s);
      }
      return {};
    }

    // A downgrade that is not allowed is skipped without an error.
    if (setup.only_upgrade_allowed) return {};
    // Bottom, at index 0, is never undone.
    for (size_t i = targets.size(); i-- > 1;) {
      const semver::Version& s = targets[i];
      if (!started) {
        if (s > current) continue;
        started = true;
      }
      if (s <= target) break;
      if (auto r = run(i, Direction::Down); !r)
        return fail(std::move(r).error().wrap(fmt::format("{} downgrade", s)));
      // Undoing step i leaves the schema at the step before it: with current 2.0.0 and target
      // 1.1.0, indexes 3 and 2 run down, recording 1.2.0 and 1.1.0, and index 1 breaks.
      Store(store, targets[i - 1]);
    }
    return {};
  };

  Result<> result = walk();
  // Logged once started is set, also when the walk failed.
  if (started) log::Info("vsk migrate {} from {} to {}", store.Path(), current, target);
  return result;
}

}  // namespace detail
}  // namespace vsk::migrate
