// Removal of trees in a temporary directory: what goes, what stays, when
// syncs happen, how failures name the entry, very deep trees, and the
// `vsk rm` command around it.
#include "remove/recursive_remove.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/testing/temp_dir.h"

namespace vsk::remove {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Creates the entries below root: a trailing "/" makes a directory, "a->b"
// a symbolic link a to b, anything else a file holding its own name.
void Make(const std::string& root, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (auto arrow = e.find("->"); arrow != std::string::npos) {
      const std::string link = root + "/" + e.substr(0, arrow);
      fs::create_directories(fs::path(link).parent_path());
      fs::create_symlink(e.substr(arrow + 2), link);
    } else if (e.ends_with("/")) {
      fs::create_directories(root + "/" + e);
    } else {
      fs::create_directories(fs::path(root + "/" + e).parent_path());
      std::ofstream(root + "/" + e) << e;
    }
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The entries at path, path itself included; links are not followed.
int CountEntries(const std::string& path) {
  if (!Exists(path)) return 0;
  int n = 1;
  if (fs::is_directory(fs::symlink_status(path)))
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(path)) ++n;
  return n;
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sets or clears the immutable inode flag; false where the filesystem has
// no inode flags.
bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(RecursiveRemove, RemovesWhatItIsGivenAndNothingElse) {
  struct Case {
    const char* label;
    std::vector<std::string> entries;  // below the temporary directory
    std::string path;                  // relative to it
  };
  const std::vector<Case> cases = {
      {"a file", {"x"}, "x"},
      {"an empty directory", {"x/"}, "x"},
      {"a tree",
       {"x/a", "x/b/", "x/c/d/e/f", "x/c/d/g", "x/c/h/", "x/dangling->nowhere", "x/c/up->.."},
       "x"},
      {"a trailing slash", {"x/a/b", "x/c"}, "x//"},
      {"a missing path", {}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir("vsk-remove");
    Make(dir.path(), c.entries);
    Make(dir.path(), {"keep/file", "xkeep"});

    auto done = RecursiveRemoveWithSync(dir.path() + "/" + c.path, 0);
    ASSERT_TRUE(done) << done.error();

    EXPECT_FALSE(Exists(dir.path() + "/x"));
    EXPECT_EQ(CountEntries(dir.path()), 4);  // itself, keep, keep/file, xkeep
  }
}

TEST(RecursiveRemove, RemovesARelativePathFromTheWorkingDirectory) {
  testing::TempDir dir("vsk-remove");
  Make(dir.path(), {"x/a/b", "keep"});
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto done = RecursiveRemoveWithSync("x", 0);
  fs::current_path(cwd);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(Exists(dir.path() + "/x"));
  EXPECT_TRUE(Exists(dir.path() + "/keep"));
}

// A link is removed as a link: the tree it points into stays whole, whether
// the link is the path itself or somewhere inside the tree.
TEST(RecursiveRemove, SymbolicLinksAreRemovedNotFollowed) {
  struct Case {
    const char* label;
    std::vector<std::string> entries;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"the path is a link to a directory", {"x->outside"}, "x"},
      {"the path is a link with a trailing slash", {"x->outside"}, "x/"},
      {"links inside the tree", {"x/l->../outside", "x/d/l->../../outside/sub"}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir("vsk-remove");
    Make(dir.path(), {"outside/f", "outside/sub/g"});
    Make(dir.path(), c.entries);

    auto done = RecursiveRemoveWithSync(dir.path() + "/" + c.path, 0);
    ASSERT_TRUE(done) << done.error();

    EXPECT_FALSE(Exists(dir.path() + "/x"));
    EXPECT_EQ(CountEntries(dir.path() + "/outside"), 4);
  }
}

// Each sync sees the tree with exactly the entries not yet removed.
TEST(RecursiveRemove, SyncsEveryNRemovedEntriesAndOnceAtTheEnd) {
  struct Case {
    std::int64_t every;
    std::vector<int> left_at_syncs;
  };
  // 7 entries: x, x/f1, x/f2, x/d, x/d/f3, x/d/f4, x/d/e (an empty directory).
  const std::vector<Case> cases = {
      {3, {4, 1, 0}}, {0, {0}}, {-5, {0}}, {7, {0, 0}}, {8, {0}}, {1, {6, 5, 4, 3, 2, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("sync every {}", c.every));
    testing::TempDir dir("vsk-remove");
    Make(dir.path(), {"x/f1", "x/f2", "x/d/f3", "x/d/f4", "x/d/e/"});
    const std::string x = dir.path() + "/x";
    ASSERT_EQ(CountEntries(x), 7);

    std::vector<int> left;
    auto done = RecursiveRemoveWithSync(x, c.every, [&](int) -> Result<> {
      left.push_back(CountEntries(x));
      return {};
    });
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(left, c.left_at_syncs);
  }
}

TEST(RecursiveRemove, SyncsTheParentsFilesystemAndOnlyWarnsWhenThatFails) {
  testing::TempDir dir("vsk-remove");
  Make(dir.path(), {"x/a", "x/b", "x/c"});
  struct stat parent;
  ASSERT_EQ(::stat(dir.path().c_str(), &parent), 0);
  int syncs = 0;
  ::testing::internal::CaptureStderr();
  auto done = RecursiveRemoveWithSync(dir.path() + "/x", 2, [&](int parent_fd) -> Result<> {
    struct stat st;
    EXPECT_EQ(::fstat(parent_fd, &st), 0);
    EXPECT_EQ(st.st_ino, parent.st_ino);
    ++syncs;
    return fail(Error(errno_text(EIO), EIO));
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(Exists(dir.path() + "/x"));
  EXPECT_EQ(syncs, 3);  // after 2 and 4 of the 4 entries, and at the end
  EXPECT_EQ(err,
            "Warning: syncfs failed: input/output error\n"
            "Warning: syncfs failed: input/output error\n"
            "Warning: syncfs failed: input/output error\n");
}

// The immutable inode flag makes unlinking fail even for root.
TEST(RecursiveRemove, FailureNamesTheEntryByItsPathBelowTheTop) {
  struct Case {
    const char* label;
    std::vector<std::string> entries;
    std::string immutable;  // relative to the temporary directory
    std::string want;       // the error text after "remove path '<dir>/x' failed: "
    std::optional<std::string> entry;
  };
  const std::vector<Case> cases = {
      {"a file three levels down",
       {"x/d1/d2/f3", "x/d1/f1"},
       "x/d1/d2/f3",
       "remove file 'd1/d2/f3' failed: unlink failed: operation not permitted",
       "d1/d2/f3"},
      {"an empty directory three levels down",
       {"x/d1/d2/e/", "x/d1/d2/f"},
       "x/d1/d2/e",
       "remove file 'd1/d2/e' failed: unlink failed: operation not permitted",
       "d1/d2/e"},
      {"an entry of an immutable directory",
       {"x/d1/d2/f"},
       "x/d1/d2",
       "remove file 'd1/d2/f' failed: unlink failed: operation not permitted",
       "d1/d2/f"},
      {"the top itself", {"x"}, "x", "unlink failed: operation not permitted", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir("vsk-remove");
    Make(dir.path(), c.entries);
    const std::string locked = dir.path() + "/" + c.immutable;
    if (!SetImmutable(locked, true)) GTEST_SKIP() << "no inode flags on " << dir.path();
    struct Unlock {
      std::string path;
      ~Unlock() { SetImmutable(path, false); }
    } unlock{locked};

    auto done = RecursiveRemoveWithSync(dir.path() + "/x", 0);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "remove path '" + dir.path() + "/x' failed: " + c.want);
    EXPECT_EQ(FailedEntry(done.error()), c.entry);
    EXPECT_EQ(Is(done.error(), kRemoveFailed), c.entry.has_value());
    EXPECT_TRUE(HasCode(done.error(), EPERM));
    EXPECT_TRUE(Exists(locked));
  }
}

TEST(RecursiveRemove, FailsClearlyWhenTheParentCannotBeOpened) {
  testing::TempDir dir("vsk-remove");
  Make(dir.path(), {"file"});
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dir.path() + "/missing/x", "failed to open parent directory for syncfs: open " + dir.path() +
                                      "/missing: no such file or directory"},
      {dir.path() + "/file/x",
       "failed to open parent directory for syncfs: open " + dir.path() + "/file: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto done = RecursiveRemoveWithSync(c.path, 0);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.want);
  }
}

// "/", "." and ".." would have the removal empty directories it was never
// asked to remove. Each case runs chrooted into a temporary directory, so
// that even a broken refusal cannot reach the real root.
TEST(RecursiveRemove, RefusesTheRootDotAndDotDot) {
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  testing::TempDir dir("vsk-remove");
  Make(dir.path(), {"x/f"});
  struct Case {
    std::string path;  // inside the chroot, from the working directory /x
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/", "remove path '/' failed: refusing to remove the root directory"},
      {"///", "remove path '///' failed: refusing to remove the root directory"},
      {"/x/.", "remove path '/x/.' failed: refusing to remove '.' or '..'"},
      {"/x/..//", "remove path '/x/..//' failed: refusing to remove '.' or '..'"},
      {".", "remove path '.' failed: refusing to remove '.' or '..'"},
      {"", "remove path '' failed: empty path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EXIT(
        {
          if (::chroot(dir.path().c_str()) != 0 || ::chdir("/x") != 0) std::_Exit(2);
          auto done = RecursiveRemoveWithSync(c.path, 0);
          if (done) std::_Exit(3);
          std::fprintf(stderr, "[%s]", done.error().text().c_str());
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), HasSubstr("[" + c.want + "]"));
    EXPECT_TRUE(Exists(dir.path() + "/x/f"));
  }
}

// 100000 levels: deeper than any stack of recursive calls and than the
// descriptor limit set here allows to hold one descriptor per level. In
// memory where there is a tmpfs for it: on a disk the tree alone takes a
// minute to build.
TEST(RecursiveRemove, RemovesAVeryDeepTreeWithABoundedNumberOfDescriptors) {
  constexpr int kDepth = 100000;
  std::string tmpl =
      fs::is_directory("/dev/shm") ? "/dev/shm/vsk-remove-XXXXXX" : "/tmp/vsk-remove-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  struct Dir {
    std::string path;
    ~Dir() { (void)RecursiveRemoveWithSync(path, 0); }
  } dir{tmpl};
  {
    int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < kDepth; ++level) {
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
      if (level % 1000 == 0) {
        int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(f, 0);
        ::close(f);
      }
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(next, 0) << level;
      ::close(fd);
      fd = next;
    }
    ::close(fd);
  }
  rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit low = {256, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int before = OpenDescriptors();

  int syncs = 0;
  auto done = RecursiveRemoveWithSync(dir.path + "/d", 10000, [&](int) -> Result<> {
    ++syncs;
    return {};
  });

  EXPECT_EQ(OpenDescriptors(), before);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(Exists(dir.path + "/d"));
  EXPECT_EQ(syncs, (kDepth + kDepth / 1000) / 10000 + 1);
}

TEST(VskRm, RemovesTheTreeOrEndsWithTheError) {
  testing::TempDir dir("vsk-remove");
  Make(dir.path(), {"x/a/b", "x/c", "keep"});

  auto ran = process::Run(VSK_BINARY, {"rm", "--sync-every", "2", dir.path() + "/x"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 0) << ran->output;
  EXPECT_EQ(ran->output, "");
  EXPECT_FALSE(Exists(dir.path() + "/x"));
  EXPECT_TRUE(Exists(dir.path() + "/keep"));

  ran = process::Run(VSK_BINARY, {"rm", dir.path() + "/missing/x"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_THAT(ran->output,
              HasSubstr("level=fatal msg=\"failed to open parent directory for syncfs: open " +
                        dir.path() + "/missing: no such file or directory\""));
}

}  // namespace
}  // namespace vsk::remove
