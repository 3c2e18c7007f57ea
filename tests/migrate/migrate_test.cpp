// The migrator's walk and the file store, with recording steps and a version
// file in a scratch directory. The extended-attribute store and the
// package-version fallback need root and a disposable appliance: see
// migrate_sandbox_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testing/temp_dir.h"

#include "base/log.h"
#include "migrate/migrator.h"
#include "migrate/schemer.h"

namespace vsk::migrate {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Turns a version literal written in this test into a version; each literal given here has to
// parse.
semver::Version V(std::string_view text) { return MUST(semver::Version::Parse(text)); }

// What the steps saw: "up 2.9.7 (2.3.0)" is an Upgrade of the 2.9.7 step run
// while the store held 2.3.0.
struct Journal {
  // Called by each step when it runs, so every journal entry shows the version the store held at
  // that moment, not the one the walk started from.
  std::function<semver::Version()> stored;
  std::vector<std::string> calls;
  // Targets whose Upgrade or Downgrade returns an error.
  std::set<std::string> fail_up, fail_down;
};

class RecordingStep final : public Migration<> {
 public:
  RecordingStep(std::string target, Journal& journal)
      : target_(std::move(target)), journal_(journal) {}
  semver::Version Target() const override { return V(target_); }
  Result<> Upgrade() override { return Record("up", journal_.fail_up); }
  Result<> Downgrade() override { return Record("down", journal_.fail_down); }

 private:
  // The call is journaled before the failure check, so a failing step still appears in the calls.
  // For example, the 2.3.0 step run while the store holds 1.8.0 adds "up 2.3.0 (1.8.0)" whether it
  // then fails or not.
  Result<> Record(const char* direction, const std::set<std::string>& failing) {
    journal_.calls.push_back(fmt::format("{} {} ({})", direction, target_,
                                         journal_.stored()));
    if (failing.contains(target_)) return fail("boom");
    return {};
  }

  std::string target_;
  Journal& journal_;
};

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    store_ = dir_ + "/version";
    log_ = dir_ + "/log";
    // Reads through a new FileSchemer on every call, so the journal reflects the file on disk
    // rather than anything the migrator keeps in memory.
    journal_.stored = [this] { return FileSchemer(store_).Schema(); };
    ASSERT_TRUE(log::OpenFile(log_));
    // Each case runs in its own process, so the mask is ours to set.
    ::umask(0);
  }
  testing::TempDir tmp_{"vsk-migrate"};

  // Every target given, in order, as a recording step; "0.0.0" included,
  // so that the step in Bottom's place shows whether it is ever undone.
  Steps<> Recording(const std::vector<std::string>& targets) {
    // The steps keep the order given, with no sorting, which the out-of-order case depends on.
    Steps<> steps;
    for (const auto& t : targets) steps.push_back(std::make_unique<RecordingStep>(t, journal_));
    return steps;
  }

  // Truncates, then sets the mode explicitly. With the mask at zero the stream alone would create
  // the file with mode 0666.
  static void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Reads the whole file as bytes; nullopt only when it cannot be opened, for example when it is
  // missing.
  static std::optional<std::string> Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  // Keeps the permission, setuid, setgid and sticky bits, dropping the file type.
  static mode_t Mode(const std::string& path) { return Stat(path).st_mode & 07777; }
  static ino_t Inode(const std::string& path) { return Stat(path).st_ino; }
  // Only the log lines carrying "vsk migrate" are kept, so other logging does not disturb the
  // checks.
  std::vector<std::string> MigrateLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Get(log_).value_or(""));
    for (std::string line; std::getline(in, line);)
      if (line.find("vsk migrate") != std::string::npos) lines.push_back(line);
    return lines;
  }

  std::string dir_, store_, log_;
  Journal journal_;
};

TEST_F(MigrateTest, WalksFromStoredVersionToTarget) {
  const std::vector<std::string> kSteps = {"0.0.0", "1.8.0", "2.3.0", "2.9.7"};
  struct Case {
    std::string label;
    std::vector<std::string> steps;
    // The version file before; nullopt: no file. Written with a leading "v"
    // where the file must stay untouched, so that any rewrite shows.
    std::optional<std::string> stored;
    std::string target;
    bool only_upgrade;
    std::set<std::string> fail_up, fail_down;
    std::vector<std::string> want_calls;
    std::optional<std::string> want_stored;
    std::string want_error;  // empty: success
    std::string want_log;    // "from C to T", empty: no line
  };
  // Downgrade trace, stored 2.9.7 and target 2.0.0. Undoing 2.9.7 records the step below it,
  // 2.3.0, which is why the next entry reads "down 2.3.0 (2.3.0)". Undoing 2.3.0 records 1.8.0.
  // That is not above 2.0.0, so the walk stops. Upgrades run steps above the stored version up to
  // the target and record each step's own version after it succeeds. A failure leaves the version
  // of the last step completed.
  const Case cases[] = {
      {"upgrade runs only the steps above the stored version", kSteps, "2.3.0\n", "2.9.7", false,
       {}, {}, {"up 2.9.7 (2.3.0)"}, "2.9.7\n", "", "from 2.3.0 to 2.9.7"},
      {"each step is recorded before the next runs", kSteps, "1.0.0\n", "2.9.7", false, {}, {},
       {"up 1.8.0 (1.0.0)", "up 2.3.0 (1.8.0)", "up 2.9.7 (2.3.0)"}, "2.9.7\n", "",
       "from 1.0.0 to 2.9.7"},
      {"target between steps: nothing runs, nothing stored, yet logged", kSteps, "v2.3.0\n",
       "2.5.0", false, {}, {}, {}, "v2.3.0\n", "", "from 2.3.0 to 2.5.0"},
      {"stored version stays at the last step applied, below the target", kSteps, "1.0.0\n",
       "2.5.0", false, {}, {}, {"up 1.8.0 (1.0.0)", "up 2.3.0 (1.8.0)"}, "2.3.0\n", "",
       "from 1.0.0 to 2.5.0"},
      {"target equal to stored runs nothing", kSteps, "v2.9.7\n", "2.9.7", false, {}, {}, {},
       "v2.9.7\n", "", ""},
      {"no step above stored: nothing runs, no line", kSteps, "v3.0.0\n", "3.1.0", false, {}, {},
       {}, "v3.0.0\n", "", ""},
      {"a pre-release stored sorts below its release", kSteps, "2.9.7-rc1\n", "2.9.7", false, {},
       {}, {"up 2.9.7 (2.9.7-rc1)"}, "2.9.7\n", "", "from 2.9.7-rc1 to 2.9.7"},
      {"once started no step is skipped, even out of order",
       {"0.0.0", "2.3.0", "1.8.0", "2.9.7"}, "2.0.0\n", "2.9.7", false, {}, {},
       {"up 2.3.0 (2.0.0)", "up 1.8.0 (2.3.0)", "up 2.9.7 (1.8.0)"}, "2.9.7\n", "",
       "from 2.0.0 to 2.9.7"},
      {"downgrade undoes from the last, recording the step below", kSteps, "2.9.7\n", "2.0.0",
       false, {}, {}, {"down 2.9.7 (2.9.7)", "down 2.3.0 (2.3.0)"}, "1.8.0\n", "",
       "from 2.9.7 to 2.0.0"},
      {"downgrade skips steps above the stored version", kSteps, "2.5.0\n", "1.0.0", false, {},
       {}, {"down 2.3.0 (2.5.0)", "down 1.8.0 (1.8.0)"}, "0.0.0\n", "", "from 2.5.0 to 1.0.0"},
      {"downgrade to 0.0.0 never undoes the first step", kSteps, "2.9.7\n", "0.0.0", false, {},
       {}, {"down 2.9.7 (2.9.7)", "down 2.3.0 (2.3.0)", "down 1.8.0 (1.8.0)"}, "0.0.0\n", "",
       "from 2.9.7 to 0.0.0"},
      {"stored above all steps, target above the last: started, nothing runs", kSteps,
       "v3.0.0\n", "2.23.0", false, {}, {}, {}, "v3.0.0\n", "", "from 3.0.0 to 2.23.0"},
      {"only upgrades allowed: a lower target does nothing", kSteps, "v2.9.7\n", "2.0.0", true,
       {}, {}, {}, "v2.9.7\n", "", ""},
      {"only upgrades allowed still upgrades", kSteps, "2.3.0\n", "2.9.7", true, {}, {},
       {"up 2.9.7 (2.3.0)"}, "2.9.7\n", "", "from 2.3.0 to 2.9.7"},
      {"nothing stored: the target is recorded and no step runs", kSteps, std::nullopt,
       "2.23.0", false, {}, {}, {}, "2.23.0\n", "", ""},
      {"unreadable version counts as nothing stored", kSteps, "junk\n", "2.23.0", false, {}, {},
       {}, "2.23.0\n", "", ""},
      {"a target is reduced to its core", kSteps, std::nullopt, "v2.23.0-rc1+b7", false, {}, {},
       {}, "2.23.0\n", "", ""},
      {"nothing stored with only upgrades allowed records the target", kSteps, std::nullopt,
       "2.12.11", true, {}, {}, {}, "2.12.11\n", "", ""},
      {"a failing upgrade keeps the previous step's version", kSteps, "1.0.0\n", "2.9.7", false,
       {"2.3.0"}, {}, {"up 1.8.0 (1.0.0)", "up 2.3.0 (1.8.0)"}, "1.8.0\n",
       "2.3.0 upgrade: boom", "from 1.0.0 to 2.9.7"},
      {"a failing downgrade keeps the version it was undoing", kSteps, "2.9.7\n", "1.0.0", false,
       {}, {"2.3.0"}, {"down 2.9.7 (2.9.7)", "down 2.3.0 (2.3.0)"}, "2.3.0\n",
       "2.3.0 downgrade: boom", "from 2.9.7 to 1.0.0"},
      {"a failing first upgrade leaves the file untouched", kSteps, "v2.3.0\n", "2.9.7", false,
       {"2.9.7"}, {}, {"up 2.9.7 (2.3.0)"}, "v2.3.0\n", "2.9.7 upgrade: boom",
       "from 2.3.0 to 2.9.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The store and log are reset for each case, and the log reopened, so each case sees only its
    // own file and its own migrate line.
    std::filesystem::remove(store_);
    std::filesystem::remove(log_);
    ASSERT_TRUE(log::OpenFile(log_));
    if (c.stored) Put(store_, *c.stored);
    journal_.calls.clear();
    journal_.fail_up = c.fail_up;
    journal_.fail_down = c.fail_down;

    // Without WithOnlyUpgradeAllowed, a target below the stored version walks down.
    std::vector<Option> options = {WithFileStore(store_), WithTarget(c.target)};
    if (c.only_upgrade) options.push_back(WithOnlyUpgradeAllowed());
    auto m = NewMigrator(Recording(c.steps), options);
    ASSERT_TRUE(m.has_value()) << m.error();
    auto done = m->Migrate();

    if (c.want_error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().text(), c.want_error);
    }
    EXPECT_THAT(journal_.calls, ElementsAreArray(c.want_calls));
    // Cases whose stored text starts with "v" expect that exact text back; the store writes no
    // "v", so any rewrite would make this comparison fail.
    EXPECT_EQ(Get(store_), c.want_stored);
    if (c.want_log.empty()) {
      EXPECT_THAT(MigrateLines(), IsEmpty());
    } else {
      // A walk that starts logs exactly one line at info level, naming the store path and "from C
      // to T".
      ASSERT_THAT(MigrateLines(), ElementsAre(HasSubstr("level=info")));
      EXPECT_THAT(MigrateLines()[0],
                  HasSubstr(fmt::format("msg=\"vsk migrate {} {}\"", store_, c.want_log)));
    }
  }
}

TEST_F(MigrateTest, RerunAfterFailureResumesWithTheFailedStep) {
  auto steps = [&] {
    Steps<> s;
    s.push_back(std::make_unique<Bottom<>>());
    for (const char* t : {"1.8.0", "2.3.0", "2.9.7"})
      s.push_back(std::make_unique<RecordingStep>(t, journal_));
    return s;
  };
  Put(store_, "1.0.0\n");
  journal_.fail_up = {"2.3.0"};
  // The first run applies 1.8.0, fails on 2.3.0 and leaves 1.8.0 recorded.
  auto first = MUST(NewMigrator(steps(), {WithFileStore(store_), WithTarget("2.9.7")}));
  auto failed = first.Migrate();
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), ::testing::StartsWith("2.3.0 upgrade: "));
  EXPECT_EQ(first.Schema(), V("1.8.0"));

  journal_.fail_up.clear();
  journal_.calls.clear();
  // The rerun starts from the recorded 1.8.0, so only 2.3.0 and 2.9.7 run; 1.8.0 is not repeated.
  auto second = MUST(NewMigrator(steps(), {WithFileStore(store_), WithTarget("2.9.7")}));
  ASSERT_TRUE(second.Migrate().has_value());
  EXPECT_THAT(journal_.calls, ElementsAre("up 2.3.0 (1.8.0)", "up 2.9.7 (2.3.0)"));
  EXPECT_EQ(Get(store_), "2.9.7\n");
}

TEST_F(MigrateTest, StepsReceiveTheCallersArguments) {
  struct Seen {
    std::vector<std::string> calls;
  } seen;
  // A step typed on the migrator's argument types; Upgrade and Downgrade receive them as const
  // references.
  class Step final : public Migration<std::vector<std::string>, int> {
   public:
    Step(std::string target, Seen& seen) : target_(std::move(target)), seen_(seen) {}
    semver::Version Target() const override { return V(target_); }
    Result<> Upgrade(const std::vector<std::string>& names, const int& n) override {
      seen_.calls.push_back(fmt::format("up {} {} {}", target_, fmt::join(names, ","), n));
      return {};
    }
    Result<> Downgrade(const std::vector<std::string>& names, const int& n) override {
      seen_.calls.push_back(fmt::format("down {} {} {}", target_, fmt::join(names, ","), n));
      return {};
    }

   private:
    std::string target_;
    Seen& seen_;
  };
  Steps<std::vector<std::string>, int> steps;
  steps.push_back(std::make_unique<Bottom<std::vector<std::string>, int>>());
  steps.push_back(std::make_unique<Step>("1.8.0", seen));
  steps.push_back(std::make_unique<Step>("2.0.0", seen));
  Put(store_, "1.0.0\n");
  auto up = MUST(NewMigrator(std::move(steps), {WithFileStore(store_), WithTarget("2.0.0")}));
  // Every step receives the same arguments given to Migrate, in order: names a,b and the number 7.
  ASSERT_TRUE(up.Migrate({"a", "b"}, 7).has_value());
  EXPECT_THAT(seen.calls, ElementsAre("up 1.8.0 a,b 7", "up 2.0.0 a,b 7"));
}

TEST_F(MigrateTest, OptionsApplyInOrderAndTheFileStoreWins) {
  const std::string xattr_path = dir_ + "/root";
  // Options apply left to right. The later target 2.0.0 replaces 1.0.0, and the file store named
  // after the attribute store replaces it, so Path reports the file.
  auto m = MUST(NewMigrator(Steps<>{}, {WithTarget("1.0.0"), WithXattrStore(xattr_path),
                                        WithFileStore(store_), WithTarget("2.0.0")}));
  EXPECT_EQ(m.Path(), store_);
  ASSERT_TRUE(m.Migrate().has_value());
  EXPECT_EQ(Get(store_), "2.0.0\n") << "the later target wins";
  // The migrator's SetSchema and Schema go to the chosen store, so the written 2.1.0 reads
  // straight back.
  ASSERT_TRUE(m.SetSchema(V("2.1.0")).has_value());
  EXPECT_EQ(m.Schema(), V("2.1.0"));

  // With only the attribute store named, Path is that root. The path does not exist, and building
  // the migrator alone does not need it to.
  auto x = MUST(NewMigrator(Steps<>{}, {WithXattrStore(xattr_path), WithTarget("1.0.0")}));
  EXPECT_EQ(x.Path(), xattr_path);
}

TEST_F(MigrateTest, FileStoreReadsTheLastLine) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::string want;
  };
  // Only the last line counts, and it must be exactly a version with an optional "v".
  // "1.0.0\n2.9.7\n" reads 2.9.7. A trailing empty line, a junk last line, a leading space, an
  // empty file or no file all read 0.0.0.
  const Case cases[] = {
      {"2.9.7\n", "2.9.7"},
      {"2.9.7", "2.9.7"},
      {"v2.9.7\n", "2.9.7"},
      {"1.0.0\n2.9.7\n", "2.9.7"},
      {"2.9.7\njunk\n", "0.0.0"},
      {"2.9.7\n\n", "0.0.0"},
      {" 2.9.7\n", "0.0.0"},
      {"", "0.0.0"},
      {std::nullopt, "0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>"));
    std::filesystem::remove(store_);
    if (c.content) Put(store_, *c.content);
    EXPECT_EQ(FileSchemer(store_).Schema().String(), c.want);
  }
  // A directory in the file's place cannot be read.
  std::filesystem::create_directory(store_ + ".d");
  // Reading a directory fails and falls back to 0.0.0, like a missing file.
  EXPECT_EQ(FileSchemer(store_ + ".d").Schema().String(), "0.0.0");
}

TEST_F(MigrateTest, FileStoreWritesOneLineInPlace) {
  FileSchemer store(store_);
  // One line ending in a line feed, the "v" dropped. The 0600 mode shows under the zero mask set
  // in SetUp.
  ASSERT_TRUE(store.SetSchema(V("v2.23.0-rc1+b7")).has_value());
  EXPECT_EQ(Get(store_), "2.23.0-rc1+b7\n");
  EXPECT_EQ(Mode(store_), 0600) << "created with mask 0177";

  Put(store_, "1.2.3.4\nmore\nlines\n", 0644);
  // The inode is taken before the rewrite to show the file is truncated and written in place, not
  // replaced by a new file.
  const ino_t before = Inode(store_);
  ASSERT_TRUE(store.SetSchema(V("2.9.7")).has_value());
  EXPECT_EQ(Get(store_), "2.9.7\n") << "truncated, not appended";
  EXPECT_EQ(Mode(store_), 0644) << "an existing file keeps its mode";
  EXPECT_EQ(Inode(store_), before) << "rewritten in place";

  // The missing parent directory is not created, so the open fails and its error names the path.
  auto missing = FileSchemer(dir_ + "/no/version").SetSchema(V("2.9.7"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/no/version: no such file or directory");
}

// Holds the version in memory; writes fail when told to.
class MemoryStore final : public Schemer {
 public:
  // With writes_fail set, every SetSchema fails and the version given at construction never
  // changes.
  MemoryStore(semver::Version version, bool writes_fail)
      : version_(std::move(version)), writes_fail_(writes_fail) {}
  const std::string& Path() const override { return path_; }
  semver::Version Schema() const override { return version_; }
  Result<> SetSchema(const semver::Version& version) override {
    if (writes_fail_) return fail("write refused");
    version_ = version;
    return {};
  }

 private:
  // This text is what the store reports as its path, and it appears in the warning checked at the
  // end of the test.
  std::string path_ = "memory";
  semver::Version version_;
  bool writes_fail_;
};

TEST_F(MigrateTest, StoreWriteFailuresDoNotStopTheWalk) {
  struct Case {
    std::string label, stored, target;
    std::vector<std::string> want_calls;
  };
  // The store refuses every write, so each step still sees the version the walk started from: both
  // upgrade entries show "(1.0.0)". With 0.0.0 stored, no step runs and only recording the target
  // fails.
  const Case cases[] = {
      {"upgrade", "1.0.0", "2.3.0", {"up 1.8.0 (1.0.0)", "up 2.3.0 (1.0.0)"}},
      {"downgrade", "2.3.0", "1.0.0", {"down 2.3.0 (2.3.0)", "down 1.8.0 (2.3.0)"}},
      {"fresh subject", "0.0.0", "2.3.0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    journal_.calls.clear();
    auto store = std::make_unique<MemoryStore>(V(c.stored), true);
    // The raw pointer is taken before ownership moves into the Setup; it stays valid while the
    // migrator m owns the store.
    journal_.stored = [s = store.get()] { return s->Schema(); };
    // Built directly from a detail::Setup, which lets the test hand over its own store instead of
    // one named through options.
    Migrator<> m(Recording({"0.0.0", "1.8.0", "2.3.0"}),
                 detail::Setup{std::move(store), V(c.target)});
    // The refused writes are only warned about in the log; Migrate still succeeds.
    EXPECT_TRUE(m.Migrate().has_value());
    EXPECT_THAT(journal_.calls, ElementsAreArray(c.want_calls));
    EXPECT_EQ(m.Schema(), V(c.stored));
  }
  EXPECT_THAT(Get(log_).value_or(""),
              HasSubstr("level=warning msg=\"migrate memory: record version"));
}

}  // namespace
}  // namespace vsk::migrate
