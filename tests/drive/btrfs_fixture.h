// The btrfs drive manager's test fixture: one btrfs volume of the sandbox
// with the service account and the test users alice and bob in the
// sandbox's private /etc, and a manager for the drive root on it.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/process.h"
#include "btrfs/btrfs.h"
#include "drive/btrfs_manager.h"
#include "drive/dir_util.h"
#include "drive/layout.h"
#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/volumes.h"

namespace vsk::drive {

namespace stdfs = std::filesystem;

inline void run(const std::string& program, const std::vector<std::string>& args) {
  auto out = process::RunChecked(program, args);
  ASSERT_TRUE(out) << out.error();
}

// What a directory looks like: owner and group by name, permission bits,
// whether it is a subvolume's top and whether no-copy-on-write is set.
struct Look {
  std::string owner;
  mode_t mode = 0;
  bool subvolume = false;
  bool nocow = false;
  bool operator==(const Look&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Look& l) {
  return os << l.owner << " " << std::oct << l.mode << std::dec << (l.subvolume ? " subvolume" : "")
            << (l.nocow ? " nocow" : "");
}

inline std::optional<Look> look(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  Look l;
  const passwd* pw = ::getpwuid(st.st_uid);
  const group* gr = ::getgrgid(st.st_gid);
  l.owner = std::string(pw ? pw->pw_name : "?") + ":" + (gr ? gr->gr_name : "?");
  l.mode = st.st_mode & 07777;
  l.subvolume = st.st_ino == btrfs::kSubvolumeInode;
  auto flags = GetAttrs(p);
  l.nocow = flags && (*flags & kNoCowFlag) != 0;
  return l;
}

inline size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(stdfs::directory_iterator(dir), {}));
}

// errno of creating a file in dir (EROFS in a read-only subvolume), 0 if
// that worked; the file is removed again.
inline int CreateErrno(const std::string& dir) {
  const std::string p = dir + "/.probe";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(p.c_str());
  return 0;
}

// A file of mib MiB of distinct data (so nothing is shared by chance).
inline void WriteMiB(const std::string& p, int mib, char fill = 'x') {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(1 << 20, fill);
  for (int i = 0; i < mib; ++i) {
    chunk[0] = static_cast<char>(i);
    out << chunk;
  }
  out.close();
  ASSERT_TRUE(out) << p;
}

class BtrfsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox::Require();
    volumes_.emplace(1);
    R = volumes_->path(1) + std::string(kVolumeRootSuffix);
    run("/usr/sbin/groupadd", {"-g", "988", "talvo-drive"});
    run("/usr/sbin/useradd", {"-M", "-N", "-u", "988", "-g", "talvo-drive", "talvo-drive"});
    run("/usr/sbin/useradd", {"-M", "-N", "alice"});
    run("/usr/sbin/useradd", {"-M", "-N", "bob"});
    m = NewBtrfsManager(R, {WithRootSubvolume(R)});
  }

  void Init() {
    auto r = m->WorkspaceInit("bob", "talvo-drive");
    ASSERT_TRUE(r) << r.error();
  }

  // The drive at R/<rel>, owned by alice; made after Init.
  std::string MakeDrive(const std::string& rel) {
    const std::string d = R + "/" + rel;
    auto r = m->Create(d, "alice", "talvo-drive", {});
    EXPECT_TRUE(r) << r.error();
    return d;
  }

  std::optional<sandbox::Volumes> volumes_;
  std::string R;
  std::shared_ptr<Manager> m;
};

}  // namespace vsk::drive
