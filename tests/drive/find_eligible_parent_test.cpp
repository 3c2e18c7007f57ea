// The upward search on a real directory tree in a temporary directory. All
// of it lies on one filesystem; the sandbox test crosses a mount.
#include <gtest/gtest.h>

#include "tests/testing/temp_dir.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "drive/path_schema.h"

namespace vsk::drive {
namespace {

// Builds a drive tree under a temporary directory whose root ends in "/.srv/.talvo-drive".
// Photos/file is a plain file that blocks a path, and fstype_ is the temporary directory's
// filesystem type, which every directory in the tree matches.
class FindEligibleParentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = tmp_.path();
    r_ = t_ + "/v/.srv/.talvo-drive";
    std::filesystem::create_directories(r_ + "/homes/alice/.data/docs");
    std::filesystem::create_directories(r_ + "/Photos/.data");
    std::ofstream(r_ + "/Photos/file") << "x";
    struct statfs st{};
    ASSERT_EQ(::statfs(t_.c_str(), &st), 0);
    fstype_ = st.f_type;
  }
  testing::TempDir tmp_{"vsk-drive"};
  std::string t_, r_;
  std::int64_t fstype_ = 0;
};

TEST_F(FindEligibleParentTest, Table) {
  const DefaultPathSchema s(r_, r_);
  const std::string R = r_;
  const std::string docs = R + "/homes/alice/.data/docs";
  struct Case {
    const char* label;
    std::string path;
    std::int64_t fstype;
    std::string want;
  };
  // Missing tails walk up to the nearest existing directory. A file on the way stops at its
  // parent. An unmatched type such as 0x1234 falls back to the root, and a missing root is still
  // answered as the root string.
  const Case cases[] = {
      {"no root element: unchanged", t_ + "/v//other/x/", fstype_, t_ + "/v//other/x/"},
      {"relative, no root element: unchanged", "a/../b", fstype_, "a/../b"},
      {"existing directory", docs, fstype_, docs},
      {"trailing slash", docs + "/", fstype_, docs},
      {"missing tail", docs + "/new/deeper", fstype_, docs},
      {"whole chain below the root missing", R + "/Music/.data/x", fstype_, R},
      {"a file on the way", R + "/Photos/file/x", fstype_, R + "/Photos"},
      {"the root itself", R, fstype_, R},
      {"root missing", t_ + "/w/.srv/.talvo-drive/Photos", fstype_, t_ + "/w/.srv/.talvo-drive"},
      {"no directory of the type", docs, 0x1234, R},
      {"first root element is the limit", R + "/.talvo-drive/x", fstype_, R},
      {"untidy limit", t_ + "/v//.srv/./.talvo-drive/Missing/x", fstype_, R},
      // ".." elements: cleaned first; whatever leads out of the root
      // answers the root, and the walk ends.
      {"dot-dot inside the root", R + "/Photos/../homes/alice", fstype_, R + "/homes/alice"},
      {"dot-dot out and back in", R + "/../.talvo-drive/Photos", fstype_, R + "/Photos"},
      {"dot-dot out of the root", R + "/Photos/../../x", fstype_, R},
      {"dot-dot to an existing outside directory", R + "/../../../v", fstype_, R},
      {"dot-dot past /", R + "/../../../../../../../../../../..", fstype_, R},
      {"dot-dot past /, no directory of the type", R + "/x/../../../../../../../../../../..",
       0x1234, R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(s.FindEligibleParent(c.path, c.fstype), c.want);
  }
}

// The working directory is set to "/" again at the end so it does not carry over into later tests.
TEST_F(FindEligibleParentTest, RelativeRoot) {
  // A relative path walks the same way, from the working directory.
  ASSERT_EQ(::chdir((t_ + "/v/.srv").c_str()), 0);
  const DefaultPathSchema s(r_, r_);
  EXPECT_EQ(s.FindEligibleParent(".talvo-drive/Photos/.data/new", fstype_),
            ".talvo-drive/Photos/.data");
  // Leading out of the root through ".." answers the root as written, here in its relative form.
  EXPECT_EQ(s.FindEligibleParent(".talvo-drive/../../..", fstype_), ".talvo-drive");
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace vsk::drive
