// The extended-attribute store on a real btrfs volume, the temporary
// directory store, and the target taken from the package database (the
// dpkg-query fake), each inside a fresh appliance.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migrate/migrator.h"
#include "migrate/schemer.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/volumes.h"

namespace vsk::migrate {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Turns a version literal written in this test into a version; each literal given here has to
// parse.
semver::Version V(std::string_view text) { return MUST(semver::Version::Parse(text)); }

// Reads the attribute bytes directly, without going through the store, so the test sees exactly
// what was written, including any line feed or zero byte. Yields nullopt whenever getxattr fails.
// That covers a missing attribute, a missing path, and a value longer than the 256-byte buffer.
std::optional<std::string> RawAttribute(const std::string& path) {
  char buf[256];
  ssize_t n = ::getxattr(path.c_str(), kVersionAttribute, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Writes raw bytes into the attribute, creating or replacing it, so the store's parsing can be fed
// values it would never write itself. A failed ASSERT here only leaves this helper.
void SetRawAttribute(const std::string& path, std::string_view value) {
  ASSERT_EQ(::setxattr(path.c_str(), kVersionAttribute, value.data(), value.size(), 0), 0)
      << path;
}

// A step at 1.8.0 that appends each call to a vector held by reference, so that vector has to
// outlive the step.
class Upgrade180 final : public Migration<> {
 public:
  explicit Upgrade180(std::vector<std::string>& calls) : calls_(calls) {}
  semver::Version Target() const override { return V("1.8.0"); }
  Result<> Upgrade() override {
    calls_.push_back("up 1.8.0");
    return {};
  }
  Result<> Downgrade() override {
    calls_.push_back("down 1.8.0");
    return {};
  }

 private:
  std::vector<std::string>& calls_;
};

TEST(XattrStore, KeepsTheBareVersionInTheAttribute) {
  sandbox::Volumes volumes(1);
  const std::string root = volumes.path(1) + "/.srv/.talvo-drive";
  ASSERT_TRUE(std::filesystem::create_directories(root));
  // The statfs check makes sure the attribute is exercised on btrfs, the filesystem the store is
  // meant for.
  struct statfs fs {};
  ASSERT_EQ(::statfs(root.c_str(), &fs), 0);
  ASSERT_EQ(fs.f_type, BTRFS_SUPER_MAGIC);
  XattrSchemer store(root);

  EXPECT_EQ(store.Schema(), V("0.0.0")) << "no attribute";
  // The leading "v" is dropped while the pre-release and build parts stay, so "v2.23.0-rc1+b7" is
  // stored as "2.23.0-rc1+b7".
  ASSERT_TRUE(store.SetSchema(V("v2.23.0-rc1+b7")).has_value());
  EXPECT_EQ(RawAttribute(root), "2.23.0-rc1+b7") << "no line feed, no terminating zero";
  ASSERT_TRUE(store.SetSchema(V("2.9.7")).has_value());
  EXPECT_EQ(RawAttribute(root), "2.9.7") << "replaced, not appended";
  EXPECT_EQ(store.Schema(), V("2.9.7"));

  struct Case {
    std::string raw, want;
  };
  // Only an exact version reads back. A trailing line feed, a trailing zero byte, an empty value,
  // junk or 200 nines all read as 0.0.0. The zero-byte case gives the length 7 explicitly, so the
  // zero is kept in the string.
  const Case cases[] = {
      {"2.14.0", "2.14.0"},
      {"2.14.0\n", "0.0.0"},
      {std::string("2.14.0\0", 7), "0.0.0"},
      {"", "0.0.0"},
      {"junk", "0.0.0"},
      {std::string(200, '9'), "0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    SetRawAttribute(root, c.raw);
    EXPECT_EQ(store.Schema().String(), c.want);
  }

  // On a path that does not exist, reading still gives 0.0.0. Writing fails with an error naming
  // the call, the path, the attribute and the errno text.
  XattrSchemer missing(volumes.path(1) + "/nope");
  EXPECT_EQ(missing.Schema(), V("0.0.0"));
  auto set = missing.SetSchema(V("2.9.7"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "setxattr " + volumes.path(1) +
                                    "/nope trusted.talvo-drive.version: no such file or directory");
}

TEST(XattrStore, MigratesADriveRoot) {
  sandbox::Volumes volumes(1);
  const std::string root = volumes.path(1) + "/.srv/.talvo-drive";
  ASSERT_TRUE(std::filesystem::create_directories(root));
  std::vector<std::string> calls;
  // Builds a fresh list for each migrator, since the list holds its steps through unique pointers
  // and each migrator takes its own.
  auto steps = [&] {
    Steps<> s;
    s.push_back(std::make_unique<Bottom<>>());
    s.push_back(std::make_unique<Upgrade180>(calls));
    return s;
  };

  // A root with nothing recorded only records the target.
  auto first = MUST(NewMigrator(steps(), {WithXattrStore(root), WithTarget("1.0.0"),
                                          WithOnlyUpgradeAllowed()}));
  // Nothing is recorded yet, so the target 1.0.0 is written as is and the 1.8.0 step does not run.
  ASSERT_TRUE(first.Migrate().has_value());
  EXPECT_EQ(RawAttribute(root), "1.0.0");
  EXPECT_TRUE(calls.empty());

  // The stored 1.0.0 is below the 1.8.0 step, so that step runs. The attribute then holds 1.8.0,
  // the last step applied, not the target 2.23.0.
  auto second = MUST(NewMigrator(steps(), {WithXattrStore(root), WithTarget("2.23.0")}));
  ASSERT_TRUE(second.Migrate().has_value());
  EXPECT_THAT(calls, ElementsAre("up 1.8.0"));
  EXPECT_EQ(RawAttribute(root), "1.8.0");
  EXPECT_EQ(second.Path(), root);
}

TEST(TempStore, UsedWhenNoStoreIsNamed) {
  // No store option is given, so the migrator makes its own directory named "temp…" under the
  // system temporary directory and records into its attribute.
  auto m = MUST(NewMigrator(Steps<>{}, {WithTarget("2.23.0")}));
  const std::filesystem::path dir = m.Path();
  EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_THAT(dir.filename().string(), StartsWith("temp"));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  ASSERT_TRUE(m.Migrate().has_value());
  EXPECT_EQ(RawAttribute(dir), "2.23.0");
  // The test removes the directory itself.
  std::filesystem::remove(dir);
}

// The fake answers with the version kept in this file, and with "no packages
// found" and exit status 1 when it is missing.
const std::string kInstalled =
    std::string(sandbox::kFakeState) + "/dpkg-query/versions/" + kPackage;

// Writes the version with no line feed, replacing any earlier content.
void Install(const std::string& version) {
  std::filesystem::create_directories(std::filesystem::path(kInstalled).parent_path());
  std::ofstream(kInstalled, std::ios::trunc) << version;
}

TEST(PackageTarget, TakenWhenNoValidTargetIsGiven) {
  struct Case {
    std::string label;
    std::optional<std::string> installed;  // nullopt: not installed
    std::vector<Option> options;
    bool asks;         // whether the package database is asked
    std::string want;  // the version recorded on a fresh store; "": invalid target
  };
  const Case cases[] = {
      {"no target option", "2.23.0", {}, true, "2.23.0"},
      {"a Debian revision is dropped with the core", "2.22.2-1", {}, true, "2.22.2"},
      {"an unparsable target option falls back", "2.23.0", {WithTarget("latest")}, true,
       "2.23.0"},
      {"a valid target option wins", "2.23.0", {WithTarget("2.9.7")}, false, "2.9.7"},
      {"not installed, no target", std::nullopt, {}, true, ""},
      {"not installed, bad target", std::nullopt, {WithTarget("2.x")}, true, ""},
      {"a version the parser refuses", "1:2.23.0", {}, true, ""},
  };
  const std::string store = "/data/version";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(kInstalled);
    // The store is removed for each case, so the version recorded on the fresh store is the
    // resolved target itself.
    std::filesystem::remove(store);
    if (c.installed) Install(*c.installed);

    std::vector<Option> options = c.options;
    options.push_back(WithFileStore(store));
    // Counting the fake's calls around NewMigrator alone shows that the package database is asked
    // while the migrator is built, not when it migrates. It is asked exactly once, or not at all
    // when a valid target is given.
    const size_t calls_before = sandbox::FakeCalls("dpkg-query").size();
    auto m = NewMigrator(Steps<>{}, options);
    const auto calls = sandbox::FakeCalls("dpkg-query");
    ASSERT_EQ(calls.size(), calls_before + (c.asks ? 1 : 0));
    if (c.asks) {
      EXPECT_THAT(calls.back(), ElementsAre("--showformat=${Version}", "--show", kPackage));
    }
    if (c.want.empty()) {
      ASSERT_FALSE(m.has_value());
      // An unresolvable target fails construction itself, with the kInvalidTarget mark, so Migrate
      // is never reached.
      EXPECT_EQ(m.error().text(), ": invalid target");
      EXPECT_TRUE(Is(m.error(), kInvalidTarget));
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error();
    ASSERT_TRUE(m->Migrate().has_value());
    // A separate FileSchemer reads back what the migrator wrote to the file.
    EXPECT_EQ(FileSchemer(store).Schema(), V(c.want));
  }
}

}  // namespace
}  // namespace vsk::migrate
