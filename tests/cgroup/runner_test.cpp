// The runner in the sandbox's private cgroup hierarchy, where the sandbox
// has made the idle group's directory (tests/sandbox/sandbox.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/log.h"
#include "cgroup/runner.h"
#include "tests/sandbox/sandbox.h"

namespace vsk::cgroup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using sandbox::kIdleCgroup;
// The line of /proc/self/cgroup expected from a child running in the idle group.
constexpr char kIdleLine[] = "0::/app.slice/app-drive.slice/app-drive-idle.slice/management\n";

// The child is moved only after it started, so it waits (boundedly) until
// it has left the cgroup it began in before it reports where it is.
constexpr char kReportCgroup[] =
    "i=0; while [ \"$(grep ^0:: /proc/self/cgroup)\" = 0::/ ] && [ $i -lt 1000 ]; do "
    "sleep 0.01; i=$((i+1)); done; grep ^0:: /proc/self/cgroup; exit 3";

// The unified hierarchy's line of /proc/self/cgroup (hybrid machines list
// the v1 hierarchies too).
std::string OwnCgroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // Appends the newline that getline stripped, so the result compares directly with a child's
    // grep output.
    if (line.starts_with("0::")) return line + "\n";
  }
  // Empty when there is no unified-hierarchy line, which fails the check in SetUp.
  return "";
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::Active());
    // The children's output is compared with "0::/", so the test process itself must sit at the
    // root of the sandbox's hierarchy.
    ASSERT_EQ(OwnCgroup(), "0::/\n") << "the test runs in the sandbox's root";
  }
};

TEST_F(RunnerTest, IdleMovesTheChildIntoItsCgroup) {
  if (!Exists(kIdleCgroup))
    GTEST_SKIP() << "the sandbox has no private cgroup hierarchy (no writable cgroup2 on this "
                    "machine), so no "
                 << kIdleCgroup;
  ::testing::internal::CaptureStderr();
  // Stderr is captured because the runner logs there when it loads its cgroup table and when it
  // fails to place a child.
  auto done = cgroup::Run("/bin/sh", {"-c", kReportCgroup}, {WithCGroup("idle")});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->output, kIdleLine);
  EXPECT_TRUE(done->exited());
  EXPECT_EQ(done->exit_code, 3);
  // The first call in the process loads the table and logs it, so the second call below must not
  // log a load again.
  EXPECT_THAT(logged, HasSubstr("successfully loaded cgroup: idle"));
  EXPECT_THAT(logged, Not(HasSubstr("failed to add process")));
  EXPECT_EQ(OwnCgroup(), "0::/\n") << "the caller stays where it was";

  // The table is loaded once per process.
  ::testing::internal::CaptureStderr();
  done = cgroup::Run("/bin/sh", {"-c", kReportCgroup}, {WithCGroup("idle")});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("loaded cgroup")));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->output, kIdleLine);
}

TEST_F(RunnerTest, UnknownNamesFailUnlessFallingBack) {
  struct Case {
    const char* label;
    std::vector<RunOption> options;
    const char* path;
    const char* error;  // nullptr: runs in the caller's cgroup
  };
  // A missing or unknown cgroup name is an error before anything starts, unless the fallback
  // option is given. It may come before or after the name, and then the child runs in the caller's
  // cgroup. A missing program still fails to spawn with the fallback.
  const Case cases[] = {
      {"unknown name", {WithCGroup("nosuch")}, "/bin/sh", "cgroup nosuch does not exist"},
      {"no name", {}, "/bin/sh", "cgroup  does not exist"},
      {"unknown name, fallback",
       {WithCGroup("nosuch"), WithFallbackToDefaultConstrain()},
       "/bin/sh",
       nullptr},
      {"fallback given first",
       {WithFallbackToDefaultConstrain(), WithCGroup("nosuch")},
       "/bin/sh",
       nullptr},
      {"no name, fallback", {WithFallbackToDefaultConstrain()}, "/bin/sh", nullptr},
      {"program missing",
       {WithCGroup("nosuch"), WithFallbackToDefaultConstrain()},
       "/nonexistent/sh",
       "start command: posix_spawn /nonexistent/sh: no such file or directory"},
  };
  // The child writes this file first. Its absence proves the runner refused before spawning, so
  // the file is removed before each case.
  const std::string trace = "/tmp/runner-started";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(trace.c_str());
    auto done = cgroup::Run(
        c.path, {"-c", "echo >" + trace + "; grep ^0:: /proc/self/cgroup; exit 3"}, c.options);
    if (c.error) {
      ASSERT_FALSE(done) << done->output;
      EXPECT_EQ(done.error().text(), c.error);
      EXPECT_FALSE(Exists(trace)) << "started anyway";
    } else {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(done->output, "0::/\n");
      EXPECT_EQ(done->exit_code, 3);
      EXPECT_TRUE(Exists(trace));
    }
  }
}

TEST_F(RunnerTest, ChildThatCannotBeMovedStillRuns) {
  // The appliance without its idle cgroup.
  if (Exists(kIdleCgroup)) {
    // Removing the directory makes the move fail, and the run must still go ahead.
    ASSERT_EQ(::rmdir(kIdleCgroup), 0) << errno_text(errno);
  }
  ::testing::internal::CaptureStderr();
  auto done =
      cgroup::Run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {WithCGroup("idle")});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  // The child's stdout and stderr arrive merged in one output, in the order written.
  EXPECT_EQ(done->output, "out\nerr\n");
  EXPECT_EQ(done->exit_code, 3);
  // The failed move is only logged as a warning, naming the cgroup and the cgroup.procs file it
  // could not open; the run itself still succeeds.
  EXPECT_THAT(logged, HasSubstr("level=warning"));
  EXPECT_THAT(logged, HasSubstr(fmt::format("failed to add process to cgroup idle: open "
                                            "{}/cgroup.procs: no such file or directory",
                                            kIdleCgroup)));
}

}  // namespace
}  // namespace vsk::cgroup
